// What taking tracks down costs the control thread, beside what unmapping their memory costs.
// Tracks of one document at the document limits (224 sampler channels, 16 reverb aux channels,
// 128 sends, about 19 MB each once played), each given the current-track role once and played
// four blocks: the CPU time of tembric_remove_track of one of them and of tembric_free of the
// engine with the rest, side by side with unmapping as many resident bytes in 8 MiB mappings.
//   build/release/bench/teardown_bench [tracks (48)] [runs (3)]
// With "cycles", a game session's churn instead: 8 tracks loaded, then one removed and one
// added, over and over; it prints resident memory along the way and the removals' CPU time.
//   build/release/bench/teardown_bench cycles [cycles (400)]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kFrames = 512;
constexpr double kRate = 48000.0;

std::string limits_document()
{
    std::string chans, aux;
    for (int i = 0; i < 224; ++i) {
        chans += std::string(i ? "," : "") + "{\"id\":\"c" + std::to_string(i) +
                 "\",\"plugins\":[{\"name\":\"sfizz\",\"id\":\"inst\"}]";
        if (i < 128)
            chans += ",\"sends\":[{\"aux\":\"a" + std::to_string(i % 16) + "\",\"volume\":-6}]";
        chans += "}";
    }
    for (int a = 0; a < 16; ++a)
        aux += std::string(a ? "," : "") + "{\"id\":\"a" + std::to_string(a) +
               "\",\"plugins\":[{\"name\":\"tembric_reverb\"}]}";
    return "{\"id\":\"limits\",\"name\":\"Limits\",\"tempi\":[[0,2000000]],\"roots\":[],\"scales\":[],"
           "\"tunings\":[],\"sequences\":[{\"id\":\"s\",\"type\":\"midi_note\",\"offset\":0,\"duration\":4000000,"
           "\"items\":[{\"type\":\"midi_note\",\"offset\":0,\"duration\":1000000,\"pitch\":60,\"velocity\":100}]}],"
           "\"performers\":[{\"id\":\"p\",\"name\":\"P\",\"sequences\":[\"s\"],\"blocks\":{\"n\":{\"type\":\"note\"}},"
           "\"graph\":[{\"value\":[\"blocks\",\"n\"]}]}],"
           "\"media\":[{\"id\":\"inst\",\"type\":\"sfz\",\"data\":{\"uri\":\"inst.sfz\"}}],"
           "\"audio\":{\"channels\":[" +
           chans + "],\"aux_channels\":[" + aux +
           "]},\"instrumentation\":[{\"performer\":\"p\",\"channels\":[\"c0\"]}]}";
}

double cpu_s()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

long resident_mb()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE) / (1L << 20);
}

tembric_engine *new_engine()
{
    tembric_engine *e = tembric_new();
    if (!e)
        abort();
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), kRate);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kFrames);
    return e;
}

int add_played(tembric_engine *e, const std::string &doc)
{
    static const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
    const int id = tembric_add_track_from_string(e, doc.c_str());
    if (id < 0 || tembric_set_asset_data(e, id, "inst", "sfz", sfz, (int)sizeof sfz - 1) < 0 ||
        tembric_set_track(e, id) < 0)
        abort();
    tembric_start(e);
    std::vector<float> l(kFrames), r(kFrames);
    float *bufs[2] = {l.data(), r.data()};
    for (int k = 0; k < 4; ++k) {
        tembric_process(e, -1);
        tembric_render_planar(e, kFrames, 2, bufs, kRate);
    }
    tembric_unset_track(e);
    return id;
}

// The CPU time of unmapping mb megabytes written whole, in mappings of 8 MiB.
double unmap_reference(long mb)
{
    const size_t chunk = size_t{8} << 20;
    std::vector<char *> maps;
    for (long k = 0; k < mb / 8; ++k) {
        void *p = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            break;
        memset(p, 1, chunk);
        maps.push_back(static_cast<char *>(p));
    }
    const double t0 = cpu_s();
    for (char *p : maps)
        munmap(p, chunk);
    return cpu_s() - t0;
}

void teardown(int tracks, int runs)
{
    const std::string doc = limits_document();
    for (int run = 0; run < runs; ++run) {
        tembric_engine *e = new_engine();
        const long before = resident_mb();
        std::vector<int> ids;
        double t0 = cpu_s();
        for (int k = 0; k < tracks; ++k)
            ids.push_back(add_played(e, doc));
        const double loading = cpu_s() - t0;
        const long loaded = resident_mb();
        t0 = cpu_s();
        tembric_remove_track(e, ids[0]);
        const double removal = cpu_s() - t0;
        const long removed = resident_mb();
        t0 = cpu_s();
        tembric_free(e);
        const double release = cpu_s() - t0;
        const long freed = resident_mb();
        printf(
            "%d tracks, %ld MB, loaded in %.2f s: tembric_remove_track %.3f s (%ld MB back), tembric_free %.3f s (%ld "
            "MB back); "
            "unmapping %ld MB %.3f s\n",
            tracks, loaded - before, loading, removal, loaded - removed, release, removed - freed, loaded - before,
            unmap_reference(loaded - before));
    }
}

void cycles(int count)
{
    const std::string doc = limits_document();
    tembric_engine *e = new_engine();
    std::vector<int> ids;
    for (int k = 0; k < 8; ++k)
        ids.push_back(add_played(e, doc));
    printf("8 tracks loaded: %ld MB\n", resident_mb());
    std::vector<double> removals;
    for (int c = 1; c <= count; ++c) {
        const double t0 = cpu_s();
        tembric_remove_track(e, ids[(size_t)c % ids.size()]);
        removals.push_back(cpu_s() - t0);
        ids[(size_t)c % ids.size()] = add_played(e, doc);
        if (c % (count / 8 > 0 ? count / 8 : 1) == 0)
            printf("after %d cycles: %ld MB\n", c, resident_mb());
    }
    double sum = 0.0;
    for (double s : removals)
        sum += s;
    printf("tembric_remove_track: mean %.4f s, largest %.4f s\n", sum / (double)removals.size(),
           *std::max_element(removals.begin(), removals.end()));
    tembric_free(e);
}

} // namespace

int main(int argc, char **argv)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
    if (argc > 1 && strcmp(argv[1], "cycles") == 0) {
        cycles(argc > 2 ? std::max(1, atoi(argv[2])) : 400);
        return 0;
    }
    teardown(argc > 1 ? std::max(1, std::min(128, atoi(argv[1]))) : 48, argc > 2 ? std::max(1, atoi(argv[2])) : 3);
    return 0;
}
