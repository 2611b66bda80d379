// Message boxes of the player. Every box of the player is shown from its GUI thread. Under the
// offscreen platform the headless prompt stays: the text goes to standard error and the default
// answer comes back at once.
#pragma once

void InstallPlayerPrompt();
