// ICU's C functions, looked up by name in ICU's own libraries, which are
// loaded on the first lookup and never unloaded: the English path never
// maps them at all.
#pragma once

// ICU's C function `name` ("ures_openDirect", without ICU's version
// suffix), from ICU's libraries, which are loaded on the first call and never
// unloaded. Null when ICU or the function cannot be loaded. Safe on any
// thread; callers load ICU only on paths that need it.
void* loadICUFunction(const char* name);
