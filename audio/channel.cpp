#include "audio/channel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/status.h"

namespace {

enum {
    PARAM_AMP = 0,
    PARAM_MUTE = 1,
    PARAM_PHASE_INVERT = 2,
    PARAM_ENV_AMP = 3,
    PARAM_ENV_AMP_STATUS = 4,
    PARAM_NUM_PLUGINS = 5,
    PARAM_AUX_0_SEND = 6,
    NUM_PARAMS = 7,
};

const tq_timeline_param_info tq_audio_channel_param_info_[NUM_PARAMS] = {
    tq_timeline_param_info_float("amp", 0.0, (double)TQ_AUDIO_AMP_MAX, 1.0),
    tq_timeline_param_info_int("mute", 0, 1, 0),
    tq_timeline_param_info_int("phase_invert", 0, 1, 0),
    tq_timeline_param_info_string("env_amp", 0, 1024),
    tq_timeline_param_info_int("env_amp_status", 0, 2, 0),
    // The published range; the list itself holds up to TQ_AUDIO_CHANNEL_MAX_PLUGINS.
    tq_timeline_param_info_int("num_plugins", 0, 1, 0),
    tq_timeline_param_info_float("aux_0_send", 0.0, 1.0, 0.0),
};

tq_audio_channel *as_channel(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_channel *>(c);
}

// 0 .. +12 dB; NaN gives 0.
inline float clamp_gain(float x)
{
    return std::min(std::max(0.0f, x), TQ_AUDIO_AMP_MAX);
}

// A double from outside may lie beyond the float range; the cast of such a value is undefined.
float to_f32(double v)
{
    if (v > (double)FLT_MAX)
        return FLT_MAX;
    if (v < -(double)FLT_MAX)
        return -FLT_MAX;
    return (float)v;
}

// The envelope is shared with the render: writers hold the audio context's lock, which the
// render side holds (try-locked) for a whole block.
void env_lock(tq_audio_channel *ch)
{
    if (ch->lock)
        tq_timeline_mutex_lock(ch->lock);
}

void env_unlock(tq_audio_channel *ch)
{
    if (ch->lock)
        tq_timeline_mutex_unlock(ch->lock);
}

void set_ramp(tq_audio_channel *ch, double rate)
{
    const bool ok = std::isfinite(rate) && rate > 0.0;
    ch->inverse_sample_rate = ok ? 1.0 / rate : 0.0;
    ch->ramp_rate = 100.0;
    // A ramp shorter than one frame switches at once (a zero length would never end).
    const int32_t len = tq_timeline_double_to_i32(rate * 0.01);
    ch->ramp_length = len < 1 ? 1 : len;
    ch->ramp_counter = 0;
}

void mix_into(float *dst, const float *src, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] += src[i];
}

void send_scaled(float *dst, const float *src, float v, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] += v * src[i];
}

// The fader scales the whole send buffer, including whatever it already held.
void send_faded(float *dst, const float *src, const float *gain, float v, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = (dst[i] + v * src[i]) * clamp_gain(gain[i]);
}

void apply_gain(float *buf, const float *gain, float f, float sign, int n)
{
    for (int i = 0; i < n; ++i)
        buf[i] *= sign * clamp_gain(gain[i] * f);
}

int channel_render_(tq_audio_unit *unit, uint32_t frames, uint32_t channels, float **B, double sample_rate)
{
    tq_audio_channel *ch = reinterpret_cast<tq_audio_channel *>(unit);
    // The gain buffer holds block_size frames and the own buffers two channels: never more.
    const int n = (int)std::min<uint64_t>(frames, unit->block_size);
    if (n < 1 || !B)
        return 0;
    const bool own = B == ch->buffers;
    const int c = (int)std::min<uint32_t>(channels, (uint32_t)ch->buffer_count);

    const float amp = ch->amp.load(std::memory_order_relaxed);
    const bool envelope_ran = ch->envelope.active != 0;
    const float reached = tq_envelope_render(&ch->envelope, n, ch->gain, amp);
    // Only a running envelope moves the amp; storing back an unchanged amp could undo a set
    // made by the control thread in the meantime.
    if (envelope_ran)
        ch->amp.store(reached, std::memory_order_relaxed);

    const int bc = own ? ch->buffer_count : c;
    for (int j = 0; j < ch->input_count; ++j) {
        const tq_audio_connection *in = ch->inputs[j];
        const int kc = std::min(in->channels, bc);
        const int nn = std::min(n, in->frames);
        for (int k = 0; k < kc; ++k)
            mix_into(B[k], in->buffers[k], nn);
    }
    for (int j = 0; j < ch->output_count; ++j) {
        tq_audio_connection *out = ch->outputs[j];
        if (out->mode != TQ_AUDIO_SEND_PRE_PLUGIN)
            continue;
        const float v = clamp_gain(out->volume.load(std::memory_order_relaxed));
        const int kc = std::min(out->channels, bc);
        const int nn = std::min(n, out->frames);
        for (int k = 0; k < kc; ++k)
            send_scaled(out->buffers[k], B[k], v, nn);
    }
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_render(&ch->plugins[j]->unit, (uint32_t)n, (uint32_t)c, B, sample_rate);
    for (int j = 0; j < ch->output_count; ++j) {
        tq_audio_connection *out = ch->outputs[j];
        if (out->mode == TQ_AUDIO_SEND_PRE_PLUGIN)
            continue;
        const float v = clamp_gain(out->volume.load(std::memory_order_relaxed));
        const int kc = std::min(out->channels, bc);
        const int nn = std::min(n, out->frames);
        for (int k = 0; k < kc; ++k) {
            if (out->mode == TQ_AUDIO_SEND_POST_PLUGIN)
                send_scaled(out->buffers[k], B[k], v, nn);
            else
                send_faded(out->buffers[k], B[k], ch->gain, v, nn);
        }
    }

    // Output gain: the envelope's gain, the mute ramp and the phase.
    const uint8_t mute = ch->mute.load(std::memory_order_relaxed) ? 1 : 0;
    const float sign = ch->phase_invert.load(std::memory_order_relaxed) ? -1.0f : 1.0f;
    int i = 0;
    while (i < n && mute != ch->mute_state) {
        float f = (float)((double)ch->ramp_counter * ch->inverse_sample_rate * ch->ramp_rate);
        if (++ch->ramp_counter >= ch->ramp_length) {
            ch->mute_state = mute;
            ch->ramp_counter = 0;
        }
        if (mute)
            f = 1.0f - f;
        const float s = sign * clamp_gain(ch->gain[i] * f);
        for (int k = 0; k < c; ++k)
            B[k][i] *= s;
        ++i;
    }
    if (i < n) {
        const float f = mute ? 0.0f : 1.0f;
        for (int k = 0; k < c; ++k)
            apply_gain(B[k] + i, ch->gain + i, f, sign, n - i);
    }
    return 0;
}

void channel_set_sample_rate_(tq_audio_unit *unit, double rate)
{
    tq_audio_channel *ch = reinterpret_cast<tq_audio_channel *>(unit);
    set_ramp(ch, rate);
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_set_sample_rate(&ch->plugins[j]->unit, rate);
    tq_envelope_set_sample_rate(&ch->envelope, rate);
}

// Every new buffer is allocated before any old one is given up, so a failure leaves the
// channel whole at its old size.
int channel_set_block_size_(tq_audio_unit *unit, uint32_t size)
{
    tq_audio_channel *ch = reinterpret_cast<tq_audio_channel *>(unit);
    if (size > (uint32_t)INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    int err = 0;
    float **buffers = tq_audio_buffer_alloc(2, (int)size, &err);
    if (!buffers)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    float *gain = (float *)calloc(size > 0 ? size : 1, sizeof(float));
    if (!gain) {
        tq_audio_buffer_free(buffers, 2);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_audio_buffer_free(ch->buffers, ch->buffer_count);
    free(ch->gain);
    ch->buffers = buffers;
    ch->buffer_count = 2;
    ch->gain = gain;
    // A plugin that cannot follow keeps its old size and guards its own render.
    for (int j = 0; j < ch->plugin_count; ++j)
        tq_audio_unit_set_block_size(&ch->plugins[j]->unit, size);
    return 0;
}

bool read_i64(const void *buf, int size, int64_t *v)
{
    if (!buf || size < (int)sizeof(int64_t))
        return false;
    memcpy(v, buf, sizeof *v);
    return true;
}

bool read_f64(const void *buf, int size, double *v)
{
    if (!buf || size < (int)sizeof(double))
        return false;
    memcpy(v, buf, sizeof *v);
    return true;
}

int write_i64(void *buf, int size, int64_t v)
{
    if (!buf || size < (int)sizeof(int64_t))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(buf, &v, sizeof v);
    return 0;
}

int write_f64(void *buf, int size, double v)
{
    if (!buf || size < (int)sizeof(double))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(buf, &v, sizeof v);
    return 0;
}

} // namespace

int tq_audio_channel_init(tq_audio_channel *channel, uint32_t block_size, double sample_rate)
{
    memset((void *)channel, 0, sizeof *channel);
    int rc = tq_audio_unit_init(&channel->unit);
    if (rc < 0)
        return rc;
    channel->amp.store(1.0f, std::memory_order_relaxed);
    channel->amp_default = 1.0f;
    channel->unit.sample_rate = sample_rate;
    channel->unit.block_size = block_size;
    strcpy(channel->unit.name, "channel");
    channel->unit.component.kind = TQ_TIMELINE_COMPONENT_KIND_OTHER;
    channel->unit.ops.render = channel_render_;
    channel->unit.ops.sample_rate_changed = channel_set_sample_rate_;
    channel->unit.ops.block_size_changed = channel_set_block_size_;
    channel->unit.component.ops.get_param_value = tq_audio_channel_get_param_value_;
    channel->unit.component.ops.set_param_value = tq_audio_channel_set_param_value_;
    rc = tq_timeline_component_use_table(&channel->unit.component, tq_audio_channel_param_info_, NUM_PARAMS);
    if (rc < 0)
        goto fail;
    rc = tq_envelope_init(&channel->envelope, TQ_ENVELOPE_DEFAULT_CAPACITY, sample_rate);
    if (rc < 0)
        goto fail;
    if (block_size > (uint32_t)INT32_MAX) {
        rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        goto fail;
    }
    channel->gain = (float *)calloc(block_size > 0 ? block_size : 1, sizeof(float));
    if (!channel->gain) {
        rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        goto fail;
    }
    channel->buffers = tq_audio_buffer_alloc(2, (int)block_size, &rc);
    if (!channel->buffers)
        goto fail;
    channel->buffer_count = 2;
    set_ramp(channel, sample_rate);
    return 0;
fail:
    tq_audio_channel_deinit(channel);
    return rc < 0 ? rc : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

void tq_audio_channel_deinit(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->plugin_count; ++j) {
        tq_audio_plugin_deinit(channel->plugins[j]);
        free(channel->plugins[j]);
    }
    free(channel->plugins);
    channel->plugins = nullptr;
    channel->plugin_count = 0;
    tq_audio_buffer_free(channel->buffers, channel->buffer_count);
    channel->buffers = nullptr;
    channel->buffer_count = 0;
    tq_audio_unit_deinit(&channel->unit);
    tq_envelope_deinit(&channel->envelope);
    free(channel->gain);
    channel->gain = nullptr;
}

void tq_audio_channel_reset(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_reset(&channel->plugins[j]->unit);
    tq_audio_channel_clear(channel);
    channel->amp.store(channel->amp_default, std::memory_order_relaxed);
    tq_envelope_clear(&channel->envelope);
}

void tq_audio_channel_clear(tq_audio_channel *channel)
{
    for (int j = 0; j < channel->input_count; ++j) {
        const tq_audio_connection *in = channel->inputs[j];
        for (int k = 0; k < in->channels && in->buffers && in->frames > 0; ++k)
            memset(in->buffers[k], 0, sizeof(float) * (size_t)in->frames);
    }
    for (int j = 0; j < channel->output_count; ++j) {
        const tq_audio_connection *out = channel->outputs[j];
        for (int k = 0; k < out->channels && out->buffers && out->frames > 0; ++k)
            memset(out->buffers[k], 0, sizeof(float) * (size_t)out->frames);
    }
    for (int k = 0; k < channel->buffer_count; ++k)
        memset(channel->buffers[k], 0, sizeof(float) * (size_t)channel->unit.block_size);
}

int tq_audio_channel_append_plugin(tq_audio_channel *channel, tq_audio_plugin *plugin)
{
    if (!channel->plugins) {
        channel->plugins = (tq_audio_plugin **)calloc(TQ_AUDIO_CHANNEL_MAX_PLUGINS, sizeof(tq_audio_plugin *));
        if (!channel->plugins)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (channel->plugin_count >= TQ_AUDIO_CHANNEL_MAX_PLUGINS)
        return TQ_TIMELINE_ERR_FULL;
    channel->plugins[channel->plugin_count++] = plugin;
    return 0;
}

int tq_audio_channel_append_output(tq_audio_channel *channel, tq_audio_connection *connection)
{
    if (channel->output_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS)
        return TQ_TIMELINE_ERR_FULL;
    channel->outputs[channel->output_count++] = connection;
    return 0;
}

int tq_audio_channel_append_input(tq_audio_channel *channel, tq_audio_connection *connection)
{
    if (channel->input_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS)
        return TQ_TIMELINE_ERR_FULL;
    channel->inputs[channel->input_count++] = connection;
    return 0;
}

void tq_audio_channel_send_note_on(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                   uint32_t velocity)
{
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_send_note_on(&channel->plugins[j]->unit, delay, reserved, note, velocity);
}

void tq_audio_channel_send_note_off(tq_audio_channel *channel, uint32_t delay, uint32_t reserved, uint32_t note,
                                    uint32_t velocity)
{
    for (int j = 0; j < channel->plugin_count; ++j)
        tq_audio_unit_send_note_off(&channel->plugins[j]->unit, delay, reserved, note, velocity);
}

void tq_audio_channel_fade(tq_audio_channel *channel, int frames, float from, float to)
{
    tq_envelope_set_fade(&channel->envelope, frames, from, to);
    tq_envelope_trigger(&channel->envelope, 0, true);
}

int tq_audio_channel_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    tq_audio_channel *ch = as_channel(c);
    switch (i) {
    case PARAM_AMP: return write_f64(buf, size, (double)ch->amp.load(std::memory_order_relaxed));
    case PARAM_MUTE: return write_i64(buf, size, ch->mute.load(std::memory_order_relaxed) ? 1 : 0);
    case PARAM_PHASE_INVERT: return write_i64(buf, size, ch->phase_invert.load(std::memory_order_relaxed) ? 1 : 0);
    case PARAM_ENV_AMP: {
        env_lock(ch);
        const int n = tq_envelope_get_str(&ch->envelope, (char *)buf, buf ? size : 0);
        env_unlock(ch);
        return n;
    }
    case PARAM_ENV_AMP_STATUS: {
        env_lock(ch);
        const int64_t status = !tq_envelope_is_active(&ch->envelope)    ? 0
                               : tq_envelope_is_released(&ch->envelope) ? 2
                                                                        : 1;
        env_unlock(ch);
        return write_i64(buf, size, status);
    }
    case PARAM_NUM_PLUGINS: return write_i64(buf, size, ch->plugin_count);
    case PARAM_AUX_0_SEND:
        if (ch->output_count < 1)
            return TQ_TIMELINE_ERR_UNSUPPORTED;
        return write_f64(buf, size, (double)ch->outputs[0]->volume.load(std::memory_order_relaxed));
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

int tq_audio_channel_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    tq_audio_channel *ch = as_channel(c);
    int64_t iv = 0;
    double fv = 0.0;
    switch (i) {
    case PARAM_AMP:
        if (!read_f64(buf, size, &fv))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        // Under the lock, so that a block in flight cannot store its envelope's level over it.
        env_lock(ch);
        ch->amp.store(to_f32(fv), std::memory_order_relaxed);
        tq_envelope_stop(&ch->envelope);
        env_unlock(ch);
        return 0;
    case PARAM_MUTE:
        if (!read_i64(buf, size, &iv))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->mute.store(iv != 0, std::memory_order_relaxed);
        return 0;
    case PARAM_PHASE_INVERT:
        if (!read_i64(buf, size, &iv))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->phase_invert.store(iv != 0, std::memory_order_relaxed);
        return 0;
    case PARAM_ENV_AMP: {
        env_lock(ch);
        const int rc = tq_envelope_set_str(&ch->envelope, (const char *)buf, buf ? size : 0);
        env_unlock(ch);
        return rc;
    }
    case PARAM_ENV_AMP_STATUS: {
        if (!read_i64(buf, size, &iv))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        int rc = 0;
        env_lock(ch);
        if (iv == 2)
            rc = tq_envelope_release(&ch->envelope, 0) ? 1 : 0;
        else if (iv == 1)
            rc = tq_envelope_trigger(&ch->envelope, 0, true) ? 1 : 0;
        else
            tq_envelope_stop(&ch->envelope);
        env_unlock(ch);
        return rc;
    }
    case PARAM_NUM_PLUGINS: return TQ_TIMELINE_ERR_UNSUPPORTED;
    case PARAM_AUX_0_SEND:
        if (ch->output_count < 1)
            return TQ_TIMELINE_ERR_UNSUPPORTED;
        if (!read_f64(buf, size, &fv))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        ch->outputs[0]->volume.store(to_f32(fv), std::memory_order_relaxed);
        return 0;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}
