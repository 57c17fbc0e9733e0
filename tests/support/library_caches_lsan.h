#pragma once

// Font and script-engine libraries keep caches for the life of the process and never free them;
// LeakSanitizer would report those at exit in every test that draws text or hosts a page.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
