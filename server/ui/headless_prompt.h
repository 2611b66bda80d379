// Message boxes of a server that nobody can see.
//
// Under a platform that shows nothing (offscreen, minimal) a box would wait for a click that
// never comes, and its text would be lost. There every box is written to standard error and to
// the diagnostic log, whatever its switch says, with the number of its text in the language
// table (the same in every language), and answered at once as Esc answers it, so that start-up
// and recording go on.
#pragma once

// Whether the application runs on a platform that shows nothing to anyone.
bool OnInvisiblePlatform();

// Makes every message box of the program take the way above.
void InstallHeadlessPrompt();
