// What an engine pays to start with a sampler track, for counting under callgrind:
//   valgrind --tool=callgrind build/release/bench/sampler_startup_bench
// creates an engine, adds a track of four sampler channels, delivers their instrument (a
// built-in waveform, so no file is decoded) and frees everything, once. The samplers keep
// their default quality (linear), which needs no windowed-sinc table. The total instruction
// count is the figure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tembric.h"

namespace {

std::string document()
{
    std::string channels, perfs, rows;
    for (int p = 0; p < 4; ++p) {
        const std::string n = std::to_string(p);
        channels += std::string(p ? "," : "") + "{\"id\": \"c" + n +
                    "\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]}";
        perfs +=
            std::string(p ? "," : "") + "{\"id\": \"p" + n + "\", \"name\": \"p" + n +
            "\", \"sequences\": [], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
        rows += std::string(p ? "," : "") + "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + n + "\"]}";
    }
    return "{\"name\": \"startup\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
           " \"sequences\": [], \"performers\": [" +
           perfs + "], \"instrumentation\": [" + rows + "], \"audio\": {\"channels\": [" + channels + "]}}";
}

} // namespace

int main()
{
    tembric_set_log_level(1);
    tembric_engine *e = tembric_new();
    if (!e)
        return 1;
    const int id = tembric_add_track_from_string(e, document().c_str());
    const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
    const int rc = id < 0 ? id : tembric_set_asset_data(e, id, "kit", "sfz", sfz, (int)sizeof sfz - 1);
    tembric_free(e);
    if (rc < 0) {
        fprintf(stderr, "track or instrument refused: %d (%s)\n", rc, tembric_string_error(rc));
        return 1;
    }
    return 0;
}
