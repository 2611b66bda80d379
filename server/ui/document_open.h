// Opening a document with the desktop's handler, as the shell's open action does, with a word in
// the diagnostic log and on standard error when it fails.
#pragma once

#include <string>

class QObject;

// Starts xdg-open on the file and returns at once. xdg-open stays in the foreground while the
// viewer runs, and its exit status is the only sign of a failure (2: no such file, 3: no program
// for the type): a watch owned by `owner` writes a failure, naming the file, to the diagnostic
// log, whatever its switch says, and to standard error when it ends. The operator is shown no box,
// as before.
void OpenDocumentWatched(const std::string& nativePath, QObject* owner);
