// The whole engine as a host drives it, with arbitrary bytes as the track document: a fresh
// engine adds the document, every asset gets an instrument (a generator SFZ, or a short WAV
// for an audio asset), the track is set and started, then a few host cycles run (process,
// render, poll every event). Half way the host moves the controls, applies the first state
// and snapshot, starts the first stinger, skips to the last part, starts a fade and loads
// the document again over the playing track, as a game would. A
// document of odd length is also loaded a second time as the theme. Everything is removed
// and the engine freed at the end, so leaks show.
//
// Scripts of the document run in the engine's own script state; a small instruction budget
// and a memory limit keep every input quick and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"
#include "tembric.h"

namespace {

constexpr int kBudget = 200000;
constexpr size_t kMemoryLimit = 64u << 20;
// The lowest rate the engine takes: a track leaving its role renders its graph out (up to
// seconds of audio when a reverb rings), and that dominates the time of an input.
constexpr double kRate = 22050.0;
constexpr int kBlock = 512;
constexpr int kCycles = 6; // per half: each half plays 139 ms, past the 100 ms lookahead

const char kSfz[] = "<region> sample=*sine ampeg_release=0.05\n<region> sample=*saw lokey=72 volume=-12\n";

// A mono 16-bit WAV of 64 frames at 44.1 kHz: a ramp.
std::vector<uint8_t> make_wav()
{
    const uint32_t frames = 64, data = frames * 2;
    std::vector<uint8_t> w;
    auto put = [&w](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            w.push_back((uint8_t)(v >> (8 * i)));
    };
    auto tag = [&w](const char *t) { w.insert(w.end(), t, t + 4); };
    tag("RIFF");
    put(36 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);     // PCM
    put(1, 2);     // channels
    put(44100, 4); // rate
    put(44100 * 2, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(data, 4);
    for (uint32_t i = 0; i < frames; ++i)
        put((uint32_t)(uint16_t)(int16_t)(i * 400 - 12800), 2);
    return w;
}

const std::vector<uint8_t> &wav()
{
    static const std::vector<uint8_t> w = make_wav();
    return w;
}

void deliver(tembric_engine *e, int id)
{
    const int n = tembric_get_num_assets(e, id);
    for (int i = 0; i < n; ++i) {
        const char *asset = tembric_get_asset_id(e, id, i);
        const char *type = tembric_get_asset_type(e, id, i);
        if (strcmp(type, "audio") == 0)
            tembric_set_asset_data(e, id, asset, type, wav().data(), (int)wav().size());
        else
            tembric_set_asset_data(e, id, asset, type, kSfz, (int)sizeof(kSfz) - 1);
    }
}

void poll(tembric_engine *e)
{
    const int n = tembric_event_poll_begin(e);
    for (int i = 0; i < n; ++i) {
        int size = 0;
        const char *bytes = tembric_event_poll(e, 2, i, &size);
        const tembric_event *record = tembric_event_poll_struct(e, i);
        if (bytes != nullptr && size > 0) {
            const char *address = nullptr;
            const char *letters = nullptr;
            int address_len = 0, count = 0, num_values = 0;
            tembric_osc_value values[16];
            tembric_osc_message_decode((const uint8_t *)bytes, size, &address, &address_len, &letters, &count, 16,
                                       values, &num_values);
        }
        (void)tembric_evstruct_get_offset(record);
    }
    tembric_event_poll_end(e, n);
}

void cycles(tembric_engine *e, int count)
{
    static float out[kBlock * 2];
    for (int k = 0; k < count; ++k) {
        tembric_process(e, -1);
        tembric_render_interleaved(e, kBlock, 2, out, kRate);
        poll(e);
    }
}

// What a game does while a track plays: controls, states, a stinger, a jump to a part, a
// fade, and the document loaded again over the playing track.
void play_with(tembric_engine *e, int id, const char *text)
{
    const int controls = tembric_get_num_controls(e, id);
    for (int c = 0; c < controls && c < 8; ++c) {
        const double values[3] = {1.0, 0.25, 0.5};
        tembric_set_control_value_array(e, id, c, values, 3);
    }
    if (tembric_get_num_states(e, id) > 0)
        tembric_set_state(e, id, 0, -1.0);
    if (tembric_get_num_snapshots(e, id) > 0)
        tembric_set_snapshot(e, id, 0, 0.5);
    if (tembric_get_num_stingers(e, id) > 0)
        tembric_stinger_start(e, id, 0, tembric_get_next_quant_beat(e, id, 1000000, 0), 0);
    const int parts = tembric_get_num_parts(e, id);
    if (parts > 0) {
        const int skip = tembric_find_param(e, -1, "skip");
        if (skip >= 0)
            tembric_set_param_int(e, -1, skip, tembric_get_part_offset(e, id, parts - 1));
    }
    tembric_track_fade(e, 0.5f, 0, 50000, false);
    tembric_track_update(e, id, text);
}

tembric_engine *new_engine()
{
    tembric_engine *e = tembric_new();
    if (e == nullptr)
        return nullptr;
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), kRate);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kBlock);
    const int lua = tq_timeline_scripting_find_lang(&e->scripting, "lua");
    if (lua >= 0 && tq_timeline_scripting_enable_lang(&e->scripting, lua) == 0) {
        tq_timeline_script_lang_lua_set_budget(&e->scripting.langs[lua], kBudget);
        tq_timeline_script_lang_lua_set_memory_limit(&e->scripting.langs[lua], kMemoryLimit);
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tembric_set_log_level(TEMBRIC_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;

    tembric_engine *e = new_engine();
    if (e == nullptr) {
        free(text);
        return 0;
    }
    const int id = tembric_add_track_from_string(e, text);
    if (id >= 0) {
        deliver(e, id);
        tembric_set_track(e, id);
        const int theme = size % 2 == 1 ? tembric_add_track_from_string(e, text) : -1;
        if (theme >= 0) {
            deliver(e, theme);
            tembric_set_theme(e, theme);
        }
        tembric_start(e);
        cycles(e, kCycles);
        play_with(e, id, text);
        cycles(e, kCycles);
        if (theme >= 0 && tembric_remove_track(e, theme) != 0)
            __builtin_trap();
        if (tembric_remove_track(e, id) != 0 || tembric_get_num_tracks(e) != 0)
            __builtin_trap(); // a loaded track could not be removed
        cycles(e, 1);         // an engine without tracks renders silence
    }
    tembric_free(e);
    free(text);
    return 0;
}
