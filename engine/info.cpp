// Library identity, log routing and attribution texts: usable without an engine.
#include "foundation/log.h"
#include "foundation/status.h"
#include "tembric.h"
#include "tq_revision.h"

namespace {

// One attribution entry: a file-style name and the full text it stands for.
struct license_row {
    const char *name;
    const char *text;
};

// The engine's own license text, the first row of the table and index 0.
const char LICENSE_ENGINE[] =
    "MIT License\n"
    "\n"
    "Copyright (c) 2026 The libtq_timeline authors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

// The text of the second row.
const char LICENSE_CJSON[] =
    "Copyright (c) 2009-2017 Dave Gamble and cJSON contributors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in\n"
    "all copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN\n"
    "THE SOFTWARE.\n";

// The shared two-clause body; two of the texts below append it after their own header lines, so
// the wording lives once and both stay identical.
#define TQ_BSD2_BODY                                                                   \
    "All rights reserved.\n"                                                           \
    "\n"                                                                               \
    "Redistribution and use in source and binary forms, with or without\n"             \
    "modification, are permitted provided that the following conditions are met:\n"    \
    "\n"                                                                               \
    "1. Redistributions of source code must retain the above copyright notice, this\n" \
    "   list of conditions and the following disclaimer.\n"                            \
    "\n"                                                                               \
    "2. Redistributions in binary form must reproduce the above copyright notice,\n"   \
    "   this list of conditions and the following disclaimer in the documentation\n"   \
    "   and/or other materials provided with the distribution.\n"                      \
    "\n"                                                                               \
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\"\n"  \
    "AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE\n"      \
    "IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE\n" \
    "DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE\n"   \
    "FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL\n"     \
    "DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR\n"     \
    "SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER\n"     \
    "CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY,\n"  \
    "OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE\n"  \
    "OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.\n"

const char LICENSE_SFIZZ[] =
    "BSD 2-Clause License\n"
    "\n"
    "Copyright (c) 2021, sfizz contributors (detailed in AUTHORS.md) \n" TQ_BSD2_BODY;

// Written out in full with its own line breaks instead of using the shared body.
const char LICENSE_LIBSAMPLERATE[] =
    "Copyright (c) 2012-2016, Erik de Castro Lopo <erikd@mega-nerd.com>\n"
    "All rights reserved.\n"
    "\n"
    "Redistribution and use in source and binary forms, with or without\n"
    "modification, are permitted provided that the following conditions are\n"
    "met:\n"
    "\n"
    "1. Redistributions of source code must retain the above copyright\n"
    "   notice, this list of conditions and the following disclaimer.\n"
    "\n"
    "2. Redistributions in binary form must reproduce the above copyright\n"
    "   notice, this list of conditions and the following disclaimer in\n"
    "   the documentation and/or other materials provided with the\n"
    "   distribution.\n"
    "\n"
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS\n"
    "\"AS IS\" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT\n"
    "LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR\n"
    "A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT\n"
    "HOLDER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL,\n"
    "SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT\n"
    "LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,\n"
    "DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY\n"
    "THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT\n"
    "(INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE\n"
    "OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.\n";

// The fifth row, built like the third from its header lines and the shared body.
const char LICENSE_FVERB[] =
    "BSD 2-Clause License\n"
    "\n"
    "Copyright (c) 2020, Jean Pierre Cimalando\n" TQ_BSD2_BODY;

// Five rows in the order the index functions use; the bound 4u in the name and text getters must
// be kept equal to this count minus one.
const license_row LICENSES_[5] = {
    {"LICENSE", LICENSE_ENGINE},      {"LICENSE.cjson", LICENSE_CJSON},
    {"LICENSE.sfizz", LICENSE_SFIZZ}, {"LICENSE.libsamplerate", LICENSE_LIBSAMPLERATE},
    {"LICENSE.fverb", LICENSE_FVERB},
};

} // namespace

// Forwards to the timeline's error table, so codes from every part of the library read the same.
const char *tembric_string_error(int code)
{
    return tq_timeline_string_err(code);
}

// The callback is library-wide rather than per engine, so it can be set before any engine exists.
void tembric_set_log_callback(tembric_log_callback callback)
{
    tq_timeline_logger_set_log_callback(callback);
}

// The level is cast to unsigned, so a negative level such as -1 becomes the largest unsigned
// value.
void tembric_set_log_level(int level)
{
    tq_timeline_logger_set_log_level((unsigned)level);
}

// A string literal with static storage: the caller never frees it.
const char *tembric_get_version(void)
{
    return "0.1.0";
}

// TQ_REVISION comes from tq_revision.h and is returned as the same static string on every call.
const char *tembric_get_git_revision(void)
{
    return TQ_REVISION;
}

// A constant string, the same on every call.
const char *tembric_get_build_type(void)
{
    return "Release";
}

// Names the script runtime the engine's script support is built for, as a constant string.
const char *tembric_get_script_support(void)
{
    return "luajit-v2.1";
}

// Computed from the array, so it follows the table: 5 here.
int tembric_get_num_licenses(void)
{
    return (int)(sizeof LICENSES_ / sizeof LICENSES_[0]);
}

const char *tembric_get_license_name(int index)
{
    // The unsigned cast turns a negative index into a huge value, so one comparison rejects both
    // ends: -1 and 5 both give nullptr, 0 to 4 give a name.
    return (unsigned)index <= 4u ? LICENSES_[index].name : nullptr;
}

const char *tembric_get_license_text(int index)
{
    // Same bound as the name getter, so a name and its text are always found at the same index.
    return (unsigned)index <= 4u ? LICENSES_[index].text : nullptr;
}
