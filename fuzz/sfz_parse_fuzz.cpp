// Arbitrary bytes as SFZ instrument text: parsed directly, then loaded into a synthesizer
// (generators only resolve; file samples and includes point at a directory that does not
// exist) and played briefly. The text is also parsed beside a few real include files (an
// empty one, "e", and "f1.sfz" .. "f15.sfz", each including the next eight times), so that
// include fan-out meets its bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/sampler.h"
#include "audio/sfz_parser.h"

namespace {

// The directory of the include files, made on first use.
const char *include_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tq_sfz_fuzzXXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made)
            return std::string();
        const std::string d = made;
        auto write = [&d](const std::string &name, const std::string &text) {
            FILE *f = fopen((d + "/" + name).c_str(), "wb");
            if (f) {
                fwrite(text.data(), 1, text.size(), f);
                fclose(f);
            }
        };
        write("e", "");
        for (int i = 1; i <= 15; i++) {
            std::string text = "<region> sample=*sine\n";
            for (int k = 0; k < 8 && i < 15; k++)
                text += "#include \"f" + std::to_string(i + 1) + ".sfz\"\n";
            write("f" + std::to_string(i) + ".sfz", text);
        }
        return d;
    }();
    return dir.c_str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        tq_sfz_parse_result inc;
        tq_sfz_parse((const char *)data, size, include_dir(), &inc);
        if (inc.text_bytes > TQ_SFZ_MAX_TEXT_BYTES)
            __builtin_trap();
        tq_sfz_parse_result_free(&inc);
    }

    tq_sfz_parse_result r;
    tq_sfz_parse_path((const char *)data, size, "/nonexistent-fuzz-dir/i.sfz", &r);
    for (uint32_t i = 0; i < r.count; i++) {
        (void)strlen(tq_sfz_region_path(&r, &r.regions[i]));
        const tq_sfz_curve *c = tq_sfz_result_curve(&r, r.regions[i].amp_velcurve);
        if (c) {
            volatile float touch = c->table[127]; // inside the result, for the sanitizer
            (void)touch;
        }
    }
    tq_sfz_parse_result_free(&r);

    char *text = (char *)malloc(size + 1);
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;
    static tq_sampler *synth = tq_sampler_create();
    if (tq_sampler_load_string(synth, "/nonexistent-fuzz-dir/i.sfz", text)) {
        float l[256], rr[256];
        float *b[2] = {l, rr};
        for (int n = 0; n < 128; n += 13)
            tq_sampler_note_on(synth, n, n, (float)(n % 7) / 6.0f);
        tq_sampler_note_on(synth, 3, 24, 1.0f); // a usual keyswitch
        tq_sampler_render(synth, b, 2, 256);
        for (int n = 0; n < 128; n += 13)
            tq_sampler_note_off(synth, 0, n, 0.0f);
        tq_sampler_render(synth, b, 2, 256);
    }
    free(text);
    return 0;
}
