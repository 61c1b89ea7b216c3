// The track documents of the load and reset programs, and the helpers they share: 16
// performers whose note sequences feed sampler channels with a send to a reverb aux, plus
// one file item. With 32 notes a performer the document is about 52 KB; with 1,000 about
// 1.4 MB.
#ifndef TQ_BENCH_LOAD_DOCUMENT_H
#define TQ_BENCH_LOAD_DOCUMENT_H

#include <sys/resource.h>
#include <unistd.h>

// The programs count instructions under callgrind around the measured calls only; without
// its header they still build and time them.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tembric.h"

namespace bench {

constexpr int kPerformers = 16;
constexpr int kSmallNotes = 32;
constexpr int kLargeNotes = 1000;

inline std::string track_document(int notes)
{
    std::string seqs, perfs, channels, rows;
    for (int p = 0; p < kPerformers; ++p) {
        const std::string n = std::to_string(p);
        std::string items;
        for (int k = 0; k < notes; ++k) {
            if (k)
                items += ",";
            items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 125000 + p * 3000) +
                     ", \"duration\": 100000, \"pitch\": " + std::to_string(40 + (p * 7 + k * 5) % 48) +
                     ", \"velocity\": 90}";
        }
        seqs += "{\"id\": \"s" + n +
                "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": " + std::to_string((int64_t)notes * 125000) +
                ", \"items\": [" + items + "]},";
        perfs += "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" + n +
                 "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]},";
        channels += "{\"id\": \"c" + n + "\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]," +
                    std::string(" \"sends\": [{\"aux\": \"r\"}]},");
        rows += "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + n + "\"]},";
    }
    seqs +=
        "{\"id\": \"a\", \"type\": \"audio_source\", \"offset\": 0, \"items\": [{\"type\": \"audio_source\","
        " \"id\": \"loop\", \"offset\": 0, \"duration\": 4000000}]}";
    perfs +=
        "{\"id\": \"f\", \"name\": \"f\", \"sequences\": [\"a\"], \"b\": {\"k\": {\"type\": \"audio\"}},"
        " \"graph\": [{\"value\": [\"b\", \"k\"]}]}";
    channels += "{\"id\": \"f\", \"plugins\": [{\"name\": \"playbuf\", \"id\": \"loop\"}]}";
    rows += "{\"performer\": \"f\", \"channels\": [\"f\"]}";
    return "{\"name\": \"bench\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}},"
           " {\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}],"
           " \"sequences\": [" +
           seqs + "], \"performers\": [" + perfs +
           "],"
           " \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000,"
           " \"data\": {\"offset\": 0}}], \"instrumentation\": [" +
           rows +
           "],"
           " \"audio\": {\"channels\": [" +
           channels +
           "],"
           " \"aux_channels\": [{\"id\": \"r\", \"plugins\": [{\"name\": \"tembric_reverb\"}]}]}}";
}

// Seconds of a stereo 16-bit sine at rate as WAV bytes, for the file item (a file at another
// rate than the engine's goes through the player's sample-rate converter).
inline std::vector<char> sine_wav(uint32_t rate = 48000, uint32_t seconds = 1)
{
    const uint32_t frames = rate * seconds, channels = 2, bytes = frames * channels * 2;
    std::vector<char> out;
    auto tag = [&](const char *t) {
        for (int k = 0; k < 4; ++k)
            out.push_back(t[k]);
    };
    auto le = [&](uint32_t v, int n) {
        for (int k = 0; k < n; ++k)
            out.push_back((char)((v >> (8 * k)) & 0xff));
    };
    tag("RIFF");
    le(36 + bytes, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);
    le(1, 2);
    le(channels, 2);
    le(rate, 4);
    le(rate * channels * 2, 4);
    le(channels * 2, 2);
    le(16, 2);
    tag("data");
    le(bytes, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto s = (uint16_t)(int16_t)(8000.0 * std::sin(2.0 * M_PI * 220.0 * i / rate));
        le(s, 2);
        le(s, 2);
    }
    return out;
}

// The document added as a track with its assets delivered (a sine instrument, a second of a
// sine file): its id. A failure ends the program.
inline int add_track(tembric_engine *e, const std::string &doc)
{
    static const char sfz[] = "<region> sample=*sine ampeg_release=0.5";
    static const std::vector<char> wav = sine_wav();
    const int id = tembric_add_track_from_string(e, doc.c_str());
    if (id < 0 || tembric_set_asset_data(e, id, "kit", "sfz", sfz, (int)sizeof sfz - 1) < 0 ||
        tembric_set_asset_data(e, id, "loop", "audio", wav.data(), (int)wav.size()) < 0)
        abort();
    return id;
}

// Resident memory of the process in KB.
inline long resident_kb()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Page faults of the process so far (first touches of fresh memory among them).
inline long minor_faults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace bench

#endif
