// What the platform says about the libraries it loads at run time rather
// than links, for a program's --version. Safe on any thread; loading a
// library that is missing is reported, never fatal.
#pragma once

#include <string>

// ICU's version as ICU prints it: major.minor, then the further parts up to
// the last that is not zero; "not available" when ICU cannot be loaded.
// Loads ICU's libraries (which the English path never maps otherwise).
std::string ICULibraryVersion();
