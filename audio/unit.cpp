/*
 * Dispatches audio unit operations through each unit's ops table, where an empty slot makes the
 * call a no-op. Plugins get a base render: tq_audio_plugin_init puts plugin_render_ into the
 * unit's render slot, so tq_audio_unit_render on a plugin goes through the bypass check and then
 * the kind's own render. The allocators write to each page of fresh memory, and
 * tq_audio_pages_touch reads each page, so the audio thread does not fault those pages in. The
 * rest converts between planar and interleaved layouts and from dB to linear gain.
 */
#include "audio/unit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/status.h"

#if defined(__SANITIZE_THREAD__)
// Set to 1 when either GCC's macro or Clang's feature test reports the thread sanitizer; it
// selects the touch stride below.
#define TQ_AUDIO_UNIT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TQ_AUDIO_UNIT_TSAN 1
#endif
#endif
#ifndef TQ_AUDIO_UNIT_TSAN
#define TQ_AUDIO_UNIT_TSAN 0
#endif

namespace {

// Under the thread sanitizer an access also writes its shadow, four times the bytes it
// covers, in pages of its own: a byte of every kilobyte brings those in as well.
constexpr size_t kTouchStride = TQ_AUDIO_UNIT_TSAN ? 1024 : 4096;

const char *unit_name(const tq_audio_unit *unit)
{
    // An empty name logs as "(null)".
    return unit->name[0] ? unit->name : "(null)";
}

int plugin_render_(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **buffers, double sample_rate)
{
    // The cast holds because a tq_audio_plugin begins with its tq_audio_unit, and only
    // tq_audio_plugin_init installs this function. While bypassed, 0 is returned and the buffers
    // pass unchanged.
    tq_audio_plugin *plugin = reinterpret_cast<tq_audio_plugin *>(unit);
    if (plugin->bypass.load(std::memory_order_relaxed))
        return 0;
    if (!plugin->ops.render)
        return 0;
    return plugin->ops.render(plugin, frames, channels, buffers, sample_rate);
}

} // namespace

int tq_audio_unit_init(tq_audio_unit *unit)
{
    // Zeroing leaves every ops slot empty, so every operation is a no-op until the caller fills
    // its slot.
    memset((void *)unit, 0, sizeof *unit);
    return tq_timeline_component_init(&unit->component);
}

void tq_audio_unit_deinit(tq_audio_unit *unit)
{
    tq_timeline_component_deinit(&unit->component);
}

int tq_audio_unit_render(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **buffers, double sample_rate)
{
    if (!unit->ops.render)
        return 0;
    return unit->ops.render(unit, frames, channels, buffers, sample_rate);
}

void tq_audio_unit_set_sample_rate(tq_audio_unit *unit, double rate)
{
    // The rate is stored even when the unit has no callback; only units with a callback log the
    // change.
    unit->sample_rate = rate;
    if (!unit->ops.sample_rate_changed)
        return;
    unit->ops.sample_rate_changed(unit, rate);
    TQ_LOG_DEBUG("%s sample rate changed: %f", unit_name(unit), rate);
}

int tq_audio_unit_set_block_size(tq_audio_unit *unit, uint32_t size)
{
    // The old size is kept so that a refusal leaves block_size matching the buffers the unit kept.
    const uint32_t old = unit->block_size;
    unit->block_size = size;
    if (!unit->ops.block_size_changed)
        return 0;
    const int rc = unit->ops.block_size_changed(unit, size);
    if (rc < 0) {
        unit->block_size = old;
        return rc;
    }
    TQ_LOG_DEBUG("%s block size changed: %d", unit_name(unit), (int)size);
    return 0;
}

void tq_audio_unit_send_note_on(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note,
                                uint32_t velocity)
{
    if (unit->ops.note_on)
        unit->ops.note_on(unit, delay, reserved, note, velocity);
}

void tq_audio_unit_send_note_off(tq_audio_unit *unit, uint32_t delay, uint32_t reserved, uint32_t note,
                                 uint32_t velocity)
{
    if (unit->ops.note_off)
        unit->ops.note_off(unit, delay, reserved, note, velocity);
}

void tq_audio_unit_reset(tq_audio_unit *unit)
{
    if (unit->ops.reset)
        unit->ops.reset(unit);
}

void tq_audio_unit_silence(tq_audio_unit *unit)
{
    if (unit->ops.silence)
        unit->ops.silence(unit);
}

int tq_audio_plugin_init(tq_audio_plugin *plugin)
{
    const int rc = tq_audio_unit_init(&plugin->unit);
    if (rc < 0)
        return rc;
    plugin->bypass.store(0, std::memory_order_relaxed);
    plugin->unit.ops.render = plugin_render_;
    // With the kind's slot empty, plugin_render_ returns 0 until the kind sets its own render.
    plugin->ops.render = nullptr;
    return 0;
}

void tq_audio_plugin_deinit(tq_audio_plugin *plugin)
{
    if (plugin->ops.deinit)
        plugin->ops.deinit(plugin);
    tq_audio_unit_deinit(&plugin->unit);
}

void *tq_audio_zeroed_alloc(size_t bytes)
{
    // A zero-byte request still gets a distinct pointer. For 10000 bytes the loop writes offsets
    // 0, 4096 and 8192, and then 9999 is written.
    unsigned char *p = (unsigned char *)calloc(bytes ? bytes : 1, 1);
    if (!p)
        return nullptr;
    // Fresh memory from calloc may be pages the system has not given yet; one write per page
    // brings them in here, on the control side (the last byte's page too, since the block need
    // not start on a page). volatile keeps the writes from being dropped.
    volatile unsigned char *v = p;
    for (size_t at = 0; at < bytes; at += 4096)
        v[at] = 0;
    if (bytes > 0)
        v[bytes - 1] = 0;
    return p;
}

float *tq_audio_samples_alloc(size_t count)
{
    // Guards count * sizeof(float) against wrapping around size_t.
    if (count > SIZE_MAX / sizeof(float))
        return nullptr;
    return (float *)tq_audio_zeroed_alloc(count * sizeof(float));
}

float **tq_audio_buffer_alloc(int channels, int frames, int *error)
{
    if (error)
        *error = 0;
    if (channels < 0)
        channels = 0;
    if (frames < 0)
        frames = 0;
    // At least one element each, so that a zero size still gives valid, distinct pointers.
    float **buffers = (float **)calloc(channels > 0 ? (size_t)channels : 1, sizeof(float *));
    if (!buffers) {
        if (error)
            *error = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    for (int k = 0; k < channels; ++k) {
        buffers[k] = tq_audio_samples_alloc(frames > 0 ? (size_t)frames : 1);
        if (!buffers[k]) {
            // Frees the k channels already allocated. The array came from calloc, so it holds no
            // stray pointers.
            tq_audio_buffer_free(buffers, k);
            if (error)
                *error = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            return nullptr;
        }
    }
    return buffers;
}

void tq_audio_pages_touch(const void *p, size_t bytes)
{
    if (!p || bytes == 0)
        return;
    const volatile unsigned char *v = static_cast<const unsigned char *>(p);
    unsigned char sink = 0;
    // For 3000 bytes this reads offset 0 at the 4096 stride, or offsets 0, 1024 and 2048 under the
    // sanitizer, and then byte 2999. Reading through volatile keeps the reads from being dropped.
    for (size_t at = 0; at < bytes; at += kTouchStride)
        sink |= v[at];
    sink |= v[bytes - 1];
    (void)sink;
}

void tq_audio_buffer_free(float **buffers, int channels)
{
    if (!buffers)
        return;
    for (int k = 0; k < channels; ++k)
        free(buffers[k]);
    free(buffers);
}

void tq_audio_buffer_interleave(float **planar, float *interleaved, int channels, int frames)
{
    if (channels < 1 || frames < 1)
        return;
    // Frame i of channel k sits at i * channels + k: with 2 channels, frame 3 of channel 1 is
    // element 7. The size_t casts keep the product from overflowing int.
    for (int k = 0; k < channels; ++k) {
        const float *src = planar[k];
        for (int i = 0; i < frames; ++i)
            interleaved[(size_t)i * (size_t)channels + (size_t)k] = src[i];
    }
}

void tq_audio_buffer_deinterleave(const float *interleaved, float **planar, int channels, int frames)
{
    if (channels < 1 || frames < 1)
        return;
    for (int k = 0; k < channels; ++k) {
        float *dst = planar[k];
        for (int i = 0; i < frames; ++i)
            dst[i] = interleaved[(size_t)i * (size_t)channels + (size_t)k];
    }
}

float tq_audio_dbamp(float db)
{
    // Gain is 10^(dB/20): for -6 dB, p = -0.3 and the result is about 0.501.
    double p = (double)db * 0.05;
    // Beyond +-1000 the gain is already 0 or infinite; the bound keeps the float cast defined.
    if (p > 1000.0)
        p = 1000.0;
    else if (p < -1000.0)
        p = -1000.0;
    return exp10f((float)p);
}
