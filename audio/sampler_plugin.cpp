#include "audio/sampler_plugin.h"

#include <cstring>
#include <utility>

#include "audio/sampler.h"
#include "foundation/status.h"

namespace {

enum {
    PARAM_QUALITY = 0,
    NUM_PARAMS = 1,
};

const tq_timeline_param_info sfizz_param_info_[NUM_PARAMS] = {
    tq_timeline_param_info_int("quality", 0, TQ_SAMPLER_MAX_QUALITY, 1)};

tq_audio_sfizz_plugin *as_sfizz(tq_audio_plugin *plugin)
{
    return reinterpret_cast<tq_audio_sfizz_plugin *>(plugin);
}

tq_audio_sfizz_plugin *as_sfizz(tq_audio_unit *unit)
{
    return reinterpret_cast<tq_audio_sfizz_plugin *>(unit);
}

tq_audio_sfizz_plugin *as_sfizz(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_sfizz_plugin *>(c);
}

tq_sampler *synth_of(tq_audio_plugin *plugin)
{
    return static_cast<tq_sampler *>(plugin->implementation);
}

int clamp_frames(uint32_t n)
{
    return n > (uint32_t)INT32_MAX ? INT32_MAX : (int)n;
}

float velocity_of(uint32_t velocity)
{
    return (float)(velocity / 127.0);
}

int sfizz_num_inputs_(void)
{
    return 0;
}

int sfizz_num_outputs_(void)
{
    return 2;
}

void sfizz_deinit_(tq_audio_plugin *plugin)
{
    tq_sampler_free(synth_of(plugin));
    plugin->implementation = nullptr;
}

// The volume and quality go to the synthesizer on every block, so that a quality set from
// the control thread takes effect at the next block without touching the synthesizer there.
int sfizz_render_(tq_audio_plugin *plugin, uint32_t frames, uint32_t, float **buffers, double)
{
    tq_audio_sfizz_plugin *s = as_sfizz(plugin);
    tq_sampler *synth = synth_of(plugin);
    if (!synth)
        return 0;
    if (s->volume_flag)
        tq_sampler_set_volume(synth, s->volume);
    const int quality = s->quality.load(std::memory_order_relaxed);
    tq_sampler_set_sample_quality(synth, TQ_SAMPLER_MODE_LIVE, quality);
    tq_sampler_set_sample_quality(synth, TQ_SAMPLER_MODE_FREEWHEELING, quality);
    s->quality_in_force.store(tq_sampler_get_sample_quality(synth, TQ_SAMPLER_MODE_LIVE), std::memory_order_relaxed);
    tq_sampler_render(synth, buffers, 2, clamp_frames(frames));
    return 0;
}

void sfizz_set_sample_rate_(tq_audio_unit *unit, double rate)
{
    tq_sampler_set_sample_rate(synth_of(&as_sfizz(unit)->plugin), (float)rate);
}

int sfizz_set_block_size_(tq_audio_unit *unit, uint32_t size)
{
    tq_sampler_set_block_size(synth_of(&as_sfizz(unit)->plugin), clamp_frames(size));
    return 0;
}

void sfizz_note_on_(tq_audio_unit *unit, uint32_t delay, uint32_t, uint32_t note, uint32_t velocity)
{
    tq_sampler_note_on(synth_of(&as_sfizz(unit)->plugin), clamp_frames(delay), clamp_frames(note),
                       velocity_of(velocity));
}

void sfizz_note_off_(tq_audio_unit *unit, uint32_t delay, uint32_t, uint32_t note, uint32_t velocity)
{
    tq_sampler_note_off(synth_of(&as_sfizz(unit)->plugin), clamp_frames(delay), clamp_frames(note),
                        velocity_of(velocity));
}

// A reset overtakes the stops' all-offs (it empties the queue they wait in): the notes the
// sampler holds would sound on for good. It releases them, quickly, so that nothing of what
// played goes on for long (a pad's long release included), yet nothing stops with a click.
constexpr float kResetRelease = 0.02f; // seconds, at most: a note's own release when shorter

void sfizz_reset_(tq_audio_unit *unit)
{
    tq_sampler_release_all(synth_of(&as_sfizz(unit)->plugin), kResetRelease);
}

void sfizz_silence_(tq_audio_unit *unit)
{
    tq_sampler_drop_voices(synth_of(&as_sfizz(unit)->plugin));
}

} // namespace

int tq_audio_sfizz_init_params(tq_audio_sfizz_plugin *plugin)
{
    int rc = tq_audio_plugin_init(&plugin->plugin);
    if (rc < 0)
        return rc;
    plugin->plugin.unit.component.ops.get_param_value = tq_audio_sfizz_get_param_value_;
    plugin->plugin.unit.component.ops.set_param_value = tq_audio_sfizz_set_param_value_;
    rc = tq_timeline_component_use_const_table(&plugin->plugin.unit.component, sfizz_param_info_, NUM_PARAMS);
    if (rc < 0) {
        tq_audio_unit_deinit(&plugin->plugin.unit);
        return rc;
    }
    plugin->quality.store(1, std::memory_order_relaxed);
    plugin->quality_in_force.store(1, std::memory_order_relaxed);
    memcpy(plugin->plugin.unit.name, "sfizz", sizeof "sfizz");
    return 0;
}

int tq_audio_sfizz_init(tq_audio_sfizz_plugin *plugin, uint32_t block_size, double sample_rate)
{
    int rc = tq_audio_sfizz_init_params(plugin);
    if (rc < 0)
        return rc;
    tq_sampler *synth = tq_sampler_create();
    if (!synth) {
        tq_audio_unit_deinit(&plugin->plugin.unit);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_sampler_set_sample_rate(synth, (float)sample_rate);
    tq_sampler_set_block_size(synth, clamp_frames(block_size));
    plugin->plugin.implementation = synth;
    plugin->plugin.unit.sample_rate = sample_rate;
    plugin->plugin.unit.block_size = block_size;
    plugin->quality_in_force.store(tq_sampler_get_sample_quality(synth, TQ_SAMPLER_MODE_LIVE),
                                   std::memory_order_relaxed);

    plugin->plugin.ops.num_inputs = sfizz_num_inputs_;
    plugin->plugin.ops.num_outputs = sfizz_num_outputs_;
    plugin->plugin.ops.deinit = sfizz_deinit_;
    plugin->plugin.ops.render = sfizz_render_;

    tq_audio_unit_ops &u = plugin->plugin.unit.ops;
    u.sample_rate_changed = sfizz_set_sample_rate_;
    u.block_size_changed = sfizz_set_block_size_;
    u.note_on = sfizz_note_on_;
    u.note_off = sfizz_note_off_;
    u.reset = sfizz_reset_;
    u.silence = sfizz_silence_;
    return 0;
}

void tq_audio_sfizz_swap_loaded(tq_audio_sfizz_plugin *a, tq_audio_sfizz_plugin *b)
{
    using std::swap;
    swap(a->plugin.implementation, b->plugin.implementation);
    swap(a->plugin.ops, b->plugin.ops);
    swap(a->plugin.unit.ops, b->plugin.unit.ops);
    swap(a->plugin.unit.sample_rate, b->plugin.unit.sample_rate);
    swap(a->plugin.unit.block_size, b->plugin.unit.block_size);
    const int32_t in_force = a->quality_in_force.load(std::memory_order_relaxed);
    a->quality_in_force.store(b->quality_in_force.load(std::memory_order_relaxed), std::memory_order_relaxed);
    b->quality_in_force.store(in_force, std::memory_order_relaxed);
}

bool tq_audio_sfizz_load_string(tq_audio_sfizz_plugin *plugin, const char *path, const char *text)
{
    tq_sampler *synth = synth_of(&plugin->plugin);
    if (!synth || !text)
        return false;
    tq_sampler_prepare_quality(plugin->quality.load(std::memory_order_relaxed));
    return tq_sampler_load_string(synth, path, text);
}

bool tq_audio_sfizz_load_file(tq_audio_sfizz_plugin *plugin, const char *path)
{
    tq_sampler *synth = synth_of(&plugin->plugin);
    if (!synth || !path)
        return false;
    tq_sampler_prepare_quality(plugin->quality.load(std::memory_order_relaxed));
    return tq_sampler_load_file(synth, path);
}

tq_sampler *tq_audio_sfizz_get_synth(const tq_audio_sfizz_plugin *plugin)
{
    return static_cast<tq_sampler *>(plugin->plugin.implementation);
}

// The quality in force is the synthesizer's as of the last block (a value set since is not
// yet), read from the plugin's copy: the control side never reaches the synthesizer, which a
// delivery may be replacing.
int tq_audio_sfizz_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    if (i != PARAM_QUALITY)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return tq_timeline_param_put_i64(buf, size, as_sfizz(c)->quality_in_force.load(std::memory_order_relaxed));
}

int tq_audio_sfizz_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    if (i != PARAM_QUALITY)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    int64_t v = 0;
    if (tq_timeline_param_get_i64(buf, size, &v) < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // Held to the range here, in 64 bits: a value past 32 bits must not wrap into it.
    const int32_t q = v < 0 ? 0 : (v > TQ_SAMPLER_MAX_QUALITY ? TQ_SAMPLER_MAX_QUALITY : (int32_t)v);
    // Built here, on the control thread, before render can ask for the quality.
    tq_sampler_prepare_quality(q);
    as_sfizz(c)->quality.store(q, std::memory_order_relaxed);
    return 0;
}
