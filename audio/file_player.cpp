#include "audio/file_player.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

const tq_timeline_param_info tq_audio_playbuf_param_info_[TQ_AUDIO_PLAYBUF_NUM_PARAMS] = {
    tq_timeline_param_info_bool("loop", true),
    tq_timeline_param_info_int("loop_count", 0, INT64_MAX, 0),
};

// Above this many samples in one buffer the sizes stop fitting the int arithmetic of the
// render; no real file and block size come near it.
constexpr uint64_t MAX_BUFFER_SAMPLES = (uint64_t)1 << 30;

// libsamplerate accepts conversion ratios inside 1/256 .. 256.
constexpr double MAX_RATIO = 256.0;

// What a new converter converts on the control side to bring its pages in: a few output
// frames at a ratio whose filter steps through the coefficient table (the best converter's
// is 1.3 MB) in strides shorter than a page, so that every frame reads every page of it.
// The render runs the same filter code at any ratio.
constexpr int32_t WARM_FRAMES = 16;
constexpr double WARM_RATIO = 0.25;

bool valid_ratio(double ratio)
{
    return ratio >= 1.0 / MAX_RATIO && ratio <= MAX_RATIO && src_is_valid_ratio(ratio);
}

// count zeroed floats, in memory already when resident (what a heard player's render writes),
// else left for their first writes (a player whose graph waits for a role); free with free().
float *alloc_samples(size_t count, bool resident)
{
    return resident ? tq_audio_samples_alloc(count) : (float *)calloc(count, sizeof(float));
}

inline tq_audio_playbuf *player_of(tq_audio_plugin *plugin)
{
    return reinterpret_cast<tq_audio_playbuf *>(plugin);
}

inline tq_audio_playbuf *player_of(tq_audio_unit *unit)
{
    return reinterpret_cast<tq_audio_playbuf *>(unit);
}

inline tq_audio_playbuf *player_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_playbuf *>(c);
}

int converter_for_quality(int quality)
{
    if (quality == 1)
        return SRC_SINC_MEDIUM_QUALITY;
    if (quality == 2)
        return SRC_SINC_FASTEST;
    return SRC_SINC_BEST_QUALITY;
}

// Seconds at the file's rate as a frame; negative and NaN seconds count as 0.
int64_t frames_of_seconds(double seconds, double rate)
{
    const int64_t frames = tq_timeline_double_to_i64(seconds * rate);
    return frames > 0 ? frames : 0;
}

// Adds the running crossfade over the chunk's frames from..to (file channels each), as far as
// the crossfade reaches.
void add_crossfade(tq_audio_playbuf *p, float *d, int32_t from, int32_t to)
{
    if (!p->crossfade_active)
        return;
    const int32_t left = p->crossfade_length - p->crossfade_position;
    if (left > 0 && to > from && p->crossfade_buffer) {
        const int32_t n = to - from < left ? to - from : left;
        const size_t m = p->file_channels;
        const float *src = p->crossfade_buffer + (size_t)p->crossfade_position * m;
        float *dst = d + (size_t)from * m;
        for (size_t s = 0; s < (size_t)n * m; ++s)
            dst[s] += src[s];
        p->crossfade_position += n;
    }
    if (p->crossfade_position >= p->crossfade_length) {
        p->crossfade_active = 0;
        p->crossfade_position = 0;
    }
}

// The decoding callback: chunk_frames frames of the file (after any start delay, wrapped at the
// loop end, with the crossfade added and the gain applied) into the read buffer.
long src_input_callback(void *data, float **out)
{
    tq_audio_playbuf *p = static_cast<tq_audio_playbuf *>(data);
    float *d = p->read_buffer;
    const int32_t r = p->chunk_frames;
    if (out)
        *out = d;
    if (!d || !p->decoder || r <= 0 || r > p->buffer_frames)
        return 0;
    const size_t m = p->file_channels;

    int32_t first = 0; // the chunk's first frame of file audio
    int32_t b = 0;     // frames of audio in the chunk; the rest is silence
    bool did_read = false;
    const int32_t f = p->start_delay;
    if (f < r) {
        memset(d, 0, (size_t)f * m * sizeof(float));
        const uint64_t got = tq_decoder_read_f32(p->decoder, d + (size_t)f * m, (uint64_t)(r - f));
        p->read_position += (int64_t)got;
        p->start_delay = 0;
        first = f;
        b = f + (int32_t)got;
        did_read = true;
    } else {
        p->start_delay -= r;
    }

    int32_t fade_from = first;
    if (did_read && p->loop_end != 0 && p->loop_end != p->loop_start && p->loop.load(std::memory_order_relaxed)) {
        const int64_t end = p->loop_end < p->file_frames ? p->loop_end : p->file_frames;
        // Each pass moves the wrap point on by the loop's length, so a loop shorter than the
        // chunk wraps as often as it must and the chunk never holds a gap.
        while (p->loop_start < end && p->read_position >= end) {
            int64_t k = p->read_position - end;
            if (k > b - first)
                k = b - first;
            const int32_t wrap = b - (int32_t)k;
            add_crossfade(p, d, fade_from, wrap);
            if (tq_decoder_seek(p->decoder, (uint64_t)p->loop_start) < 0)
                break;
            p->read_position = p->loop_start;
            const uint64_t got = tq_decoder_read_f32(p->decoder, d + (size_t)wrap * m, (uint64_t)(r - wrap));
            p->read_position += (int64_t)got;
            b = wrap + (int32_t)got;
            p->loop_count.fetch_add(1, std::memory_order_relaxed);
            p->crossfade_active = 1;
            p->crossfade_position = 0;
            fade_from = wrap;
            if (got == 0)
                break;
        }
    }

    // A chunk that is all start delay has no audio for the crossfade to join: it waits.
    if (did_read)
        add_crossfade(p, d, fade_from, r);
    if (b < r)
        memset(d + (size_t)b * m, 0, (size_t)(r - b) * m * sizeof(float));
    const float g = p->gain;
    for (size_t s = 0; s < (size_t)r * m; ++s)
        d[s] *= g;
    return r;
}

// Forgets what the converter buffered, if it read anything since it was last reset.
void reset_converter(tq_audio_playbuf *p)
{
    if (p->resampler && p->converter_used)
        src_reset(p->resampler);
    p->converter_used = 0;
}

// Moves the decoder to target (held inside the file) and forgets what the converter had
// buffered from the old position.
void jump_to(tq_audio_playbuf *p, int64_t target)
{
    if (target < 0)
        target = 0;
    if (target > p->file_frames)
        target = p->file_frames;
    if (tq_decoder_seek(p->decoder, (uint64_t)target) == 0)
        p->read_position = target;
    else
        p->read_position = (int64_t)tq_decoder_get_position(p->decoder);
    reset_converter(p);
}

// m frames at the current position into buffers[k][off .. off + m).
void pull(tq_audio_playbuf *p, int32_t m, uint32_t channels, float **buffers, int32_t off, double ratio)
{
    const uint32_t fc = p->file_channels;
    const float *src = nullptr;
    p->chunk_frames = m;
    if (ratio == 1.0) {
        src_input_callback(p, nullptr);
        src = p->read_buffer;
    } else if (p->resampler && p->resample_buffer && valid_ratio(ratio)) {
        p->converter_used = 1;
        long got = src_callback_read(p->resampler, ratio, m, p->resample_buffer);
        if (got < 0)
            got = 0;
        if (got < m)
            memset(p->resample_buffer + (size_t)got * fc, 0, (size_t)(m - got) * fc * sizeof(float));
        src = p->resample_buffer;
    }
    for (uint32_t k = 0; k < channels; ++k) {
        float *dst = buffers[k] + off;
        if (!src) {
            memset(dst, 0, (size_t)m * sizeof(float));
            continue;
        }
        // A mono file feeds every channel; a wider file gives its first channels.
        const uint32_t ch = k < fc ? k : fc - 1;
        for (int32_t i = 0; i < m; ++i)
            dst[i] = src[(size_t)i * fc + ch];
    }
}

int playbuf_render_(tq_audio_plugin *plugin, uint32_t frames, uint32_t channels, float **buffers, double sample_rate)
{
    tq_audio_playbuf *p = player_of(plugin);
    if (!p->playing || !p->decoder || !p->read_buffer || frames == 0)
        return 0;
    if (frames > (uint32_t)p->buffer_frames || (channels > 0 && !buffers))
        return 0;
    for (uint32_t k = 0; k < channels; ++k)
        if (!buffers[k])
            return 0;
    const int32_t n = (int32_t)frames;
    const double ratio = sample_rate / (double)p->file_sample_rate;
    const int32_t o = p->seek_offset;
    if (o >= 0 && o < n) {
        if (o > 0)
            pull(p, o, channels, buffers, 0, ratio);
        jump_to(p, p->seek_target);
        p->crossfade_active = 1;
        p->crossfade_position = 0;
        pull(p, n - o, channels, buffers, o, ratio);
        p->seek_offset = -1;
    } else {
        pull(p, n, channels, buffers, 0, ratio);
    }
    return 0;
}

// Back to the file's start, nothing of the old position left in the converter or the fade.
void rewind_(tq_audio_playbuf *p)
{
    p->read_position = 0;
    p->crossfade_active = 0;
    p->crossfade_position = 0;
    if (p->decoder)
        tq_decoder_seek(p->decoder, 0);
    reset_converter(p);
}

void playbuf_start_(tq_audio_unit *unit, uint32_t delay, uint32_t, uint32_t, uint32_t)
{
    tq_audio_playbuf *p = player_of(unit);
    if (p->playing)
        return;
    p->start_delay = delay > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)delay;
    p->playing = 1;
    p->seek_offset = -1;
}

void playbuf_stop_(tq_audio_unit *unit, uint32_t, uint32_t, uint32_t, uint32_t)
{
    tq_audio_playbuf *p = player_of(unit);
    p->playing = 0;
    rewind_(p);
}

void playbuf_reset_(tq_audio_unit *unit)
{
    tq_audio_playbuf *p = player_of(unit);
    p->playing = 0;
    p->start_delay = 0;
    p->seek_offset = -1;
    rewind_(p);
}

int make_converter(tq_audio_playbuf *player, tq_audio_playbuf *home);
bool needs_converter(const tq_audio_playbuf *player);
bool is_heard(const tq_audio_playbuf *player);
void warm_converter(tq_audio_playbuf *p);

// The converter a heard player lacks for the rate it will be rendered at, made and brought in
// (control side, while the player does not render).
void ready_converter(tq_audio_playbuf *p)
{
    if (!p->decoder || !is_heard(p) || !needs_converter(p))
        return;
    if (!p->resampler && make_converter(p, p) < 0) {
        TQ_LOG_WARNING("A file player converts nothing: its file plays only at its own rate");
        return;
    }
    warm_converter(p);
}

// Stopped and back at the start, as a reset leaves it; the player can now be heard, so what
// its converter waited for is made, and the buffers the render writes are brought into memory
// here on the control side rather than by the render's first blocks.
void playbuf_silence_(tq_audio_unit *unit)
{
    playbuf_reset_(unit);
    tq_audio_playbuf *p = player_of(unit);
    ready_converter(p);
    const size_t samples = (size_t)p->buffer_frames * p->file_channels;
    if (p->read_buffer)
        memset(p->read_buffer, 0, samples * sizeof(float));
    if (p->resample_buffer)
        memset(p->resample_buffer, 0, samples * sizeof(float));
}

// The graph's rate changed (control thread, under the graph lock): a heard player whose file
// is not at the new rate gets its converter now, before a render at that rate needs it.
void playbuf_rate_changed_(tq_audio_unit *unit, double)
{
    ready_converter(player_of(unit));
}

int playbuf_num_inputs_(void)
{
    return 0;
}

int playbuf_num_outputs_(void)
{
    return 2;
}

// Releases everything a load made and empties the slots that need it, so the player is silent.
void release_(tq_audio_playbuf *p)
{
    tq_decoder_close(p->decoder);
    p->decoder = nullptr;
    p->plugin.implementation = nullptr;
    if (p->resampler)
        src_delete(p->resampler);
    p->resampler = nullptr;
    p->converter_used = 0;
    p->converter_warm = 0;
    free(p->read_buffer);
    p->read_buffer = nullptr;
    free(p->resample_buffer);
    p->resample_buffer = nullptr;
    free(p->crossfade_buffer);
    p->crossfade_buffer = nullptr;
    p->crossfade_length = 0;
    p->crossfade_position = 0;
    p->crossfade_active = 0;
    p->buffer_frames = 0;
    p->file_channels = 0;
    p->playing = 0;
    p->plugin.ops.render = nullptr;
    p->plugin.ops.deinit = nullptr;
    p->plugin.ops.num_inputs = nullptr;
    p->plugin.ops.num_outputs = nullptr;
    p->plugin.unit.ops.note_on = nullptr;
    p->plugin.unit.ops.note_off = nullptr;
}

void playbuf_deinit_(tq_audio_plugin *plugin)
{
    release_(player_of(plugin));
}

// A block size beyond what the buffers hold grows them (control thread, under the audio
// context's lock); smaller sizes keep the buffers.
int playbuf_block_size_changed_(tq_audio_unit *unit, uint32_t size)
{
    tq_audio_playbuf *p = player_of(unit);
    if (!p->decoder || size <= (uint32_t)p->buffer_frames)
        return 0;
    const uint64_t samples = (uint64_t)size * p->file_channels;
    if (samples > MAX_BUFFER_SAMPLES)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    // A heard player's buffers come into memory here rather than in the render's first blocks.
    float *read = alloc_samples((size_t)samples, is_heard(p));
    // A converter that waits to be made makes its buffer at the size in force then.
    float *resampled = p->resampler ? alloc_samples((size_t)samples, is_heard(p)) : nullptr;
    if (!read || (p->resampler && !resampled)) {
        free(read);
        free(resampled);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    free(p->read_buffer);
    free(p->resample_buffer);
    p->read_buffer = read;
    p->resample_buffer = resampled;
    p->buffer_frames = (int32_t)size;
    // The converter may still point into the old read buffer.
    reset_converter(p);
    return 0;
}

// Reads the crossfade: up to one second of the audio after the loop end, faded out linearly.
void make_crossfade(tq_audio_playbuf *p)
{
    const int64_t rate = tq_timeline_double_to_i64((double)p->file_sample_rate);
    int64_t length = p->file_frames - p->loop_end;
    if (length > rate)
        length = rate;
    if (length > INT32_MAX)
        length = INT32_MAX;
    if (length <= 0)
        return;
    const size_t m = p->file_channels;
    if ((uint64_t)length * m > MAX_BUFFER_SAMPLES) {
        TQ_LOG_ERROR("Not enough frames to create crossfade: %s (%d)",
                     tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
        return;
    }
    if (tq_decoder_seek(p->decoder, (uint64_t)p->loop_end) < 0) {
        tq_decoder_seek(p->decoder, 0);
        TQ_LOG_ERROR("Not enough frames to create crossfade: %s (%d)", tq_timeline_string_err(TQ_TIMELINE_ERR_OVERFLOW),
                     TQ_TIMELINE_ERR_OVERFLOW);
        return;
    }
    float *buf = (float *)calloc((size_t)length * m, sizeof(float));
    if (!buf) {
        tq_decoder_seek(p->decoder, 0);
        TQ_LOG_ERROR("Not enough frames to create crossfade: %s (%d)",
                     tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
        return;
    }
    int64_t have = 0;
    while (have < length) {
        int64_t want = length - have;
        if (want > TQ_AUDIO_PLAYBUF_CROSSFADE_READ)
            want = TQ_AUDIO_PLAYBUF_CROSSFADE_READ;
        const uint64_t got = tq_decoder_read_f32(p->decoder, buf + (size_t)have * m, (uint64_t)want);
        have += (int64_t)got;
        if ((int64_t)got < want)
            break; // what is still missing stays silent
    }
    for (int64_t j = 0; j < length; ++j) {
        const float w = (float)(1.0 - (double)(j + 1) / (double)length);
        for (size_t k = 0; k < m; ++k)
            buf[(size_t)j * m + k] *= w;
    }
    p->crossfade_buffer = buf;
    p->crossfade_length = (int32_t)length;
    p->crossfade_position = 0;
    tq_decoder_seek(p->decoder, 0);
}

int tq_audio_playbuf_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    tq_audio_playbuf *p = player_of(c);
    if (i == TQ_AUDIO_PLAYBUF_PARAM_LOOP) {
        return tq_timeline_param_put_bool(buf, size, p->loop.load(std::memory_order_relaxed) != 0);
    }
    if (i == TQ_AUDIO_PLAYBUF_PARAM_LOOP_COUNT) {
        return tq_timeline_param_put_i64(buf, size, p->loop_count.load(std::memory_order_relaxed));
    }
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

int tq_audio_playbuf_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    tq_audio_playbuf *p = player_of(c);
    if (i == TQ_AUDIO_PLAYBUF_PARAM_LOOP) {
        bool v = false;
        if (tq_timeline_param_get_bool(buf, size, &v) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        p->loop.store(v ? 1 : 0, std::memory_order_relaxed);
        return 0;
    }
    if (i == TQ_AUDIO_PLAYBUF_PARAM_LOOP_COUNT)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

} // namespace

int tq_audio_playbuf_init(tq_audio_playbuf *player)
{
    memset((void *)player, 0, sizeof *player);
    int rc = tq_audio_plugin_init(&player->plugin);
    if (rc < 0)
        return rc;
    tq_audio_unit &unit = player->plugin.unit;
    unit.component.ops.get_param_value = tq_audio_playbuf_get_param_value_;
    unit.component.ops.set_param_value = tq_audio_playbuf_set_param_value_;
    rc = tq_timeline_component_use_table(&unit.component, tq_audio_playbuf_param_info_, TQ_AUDIO_PLAYBUF_NUM_PARAMS);
    if (rc < 0) {
        tq_audio_unit_deinit(&unit);
        return rc;
    }
    unit.ops.reset = playbuf_reset_;
    unit.ops.silence = playbuf_silence_;
    unit.ops.sample_rate_changed = playbuf_rate_changed_;
    unit.ops.block_size_changed = playbuf_block_size_changed_;
    player->seek_offset = -1;
    player->gain = 1.0f;
    return 0;
}

namespace {

// Load, first stage: the decoder, from memory or a path. An MP3 must reach the frame at which
// the decoder's first audio is known to be there. 0, or the status (nothing stays open).
int open_decoder(tq_audio_playbuf *player, const char *source, uint32_t length, tq_decoder_bytes *shared)
{
    tq_decoder *decoder = nullptr;
    int status = TQ_TIMELINE_ERR_GENERIC;
    if (shared)
        decoder = tq_decoder_open_bytes(shared);
    else if (source)
        decoder = length > 0 ? tq_decoder_open_memory(source, length) : tq_decoder_open_file(source, &status);
    if (!decoder && status == TQ_TIMELINE_ERR_INVALID_IO) {
        // A FIFO or device could block the delivery or stream without end.
        TQ_LOG_ERROR("Error opening audio file. %s is not a regular file", source);
        return status;
    }
    if (!decoder) {
        TQ_LOG_ERROR("Error opening audio file. %s", length > 0 || !source ? "" : source);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    player->decoder = decoder;
    if (tq_decoder_get_type(decoder) == TQ_DECODER_TYPE_MP3) {
        if (tq_decoder_seek(decoder, TQ_AUDIO_PLAYBUF_MP3_MIN_FRAME) < 0) {
            TQ_LOG_ERROR("Not enough frames in input file.");
            release_(player);
            return TQ_TIMELINE_ERR_GENERIC;
        }
        // The check must not cost the first play its opening frames.
        tq_decoder_seek(decoder, 0);
    }
    return 0;
}

// Second stage: the file's format and the loop region in its frames; a rate the player cannot
// convert in real time is refused. 0 or the status.
int read_format(tq_audio_playbuf *player, const char *source, uint32_t length, double loop_start, double loop_end)
{
    tq_decoder *decoder = player->decoder;
    const uint32_t channels = tq_decoder_get_channels(decoder);
    const uint64_t frames = tq_decoder_get_frame_count(decoder);
    player->file_channels = channels > 0 ? channels : 1;
    player->file_sample_rate = tq_decoder_get_sample_rate(decoder);
    if ((double)player->file_sample_rate * player->file_channels > TQ_AUDIO_PLAYBUF_MAX_INPUT_RATE) {
        TQ_LOG_ERROR(
            "Sample rate %.0f Hz x %u channels is beyond what the player converts in real time "
            "(%d samples per second at most): %s",
            (double)player->file_sample_rate, player->file_channels, TQ_AUDIO_PLAYBUF_MAX_INPUT_RATE,
            length > 0 ? "(memory)" : source);
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    }
    player->file_frames = frames > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)frames;
    player->loop_start = frames_of_seconds(loop_start, (double)player->file_sample_rate);
    player->loop_end = frames_of_seconds(loop_end, (double)player->file_sample_rate);
    return 0;
}

// Third stage: the read buffer (in memory already when resident) and the crossfade after the
// loop end. 0 or -2.
int make_buffers(tq_audio_playbuf *player, bool resident)
{
    uint32_t buffer_frames = TQ_AUDIO_PLAYBUF_BUFFER_FRAMES;
    if (player->plugin.unit.block_size > buffer_frames)
        buffer_frames = player->plugin.unit.block_size;
    const uint64_t samples = (uint64_t)buffer_frames * player->file_channels;
    if (samples > MAX_BUFFER_SAMPLES || buffer_frames > (uint32_t)INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    player->read_buffer = alloc_samples((size_t)samples, resident);
    if (!player->read_buffer)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    player->buffer_frames = (int32_t)buffer_frames;
    // A loop end at or past the file's end leaves no audio to fade out.
    if (player->loop_end != 0 && player->loop_end < player->file_frames)
        make_crossfade(player);
    return 0;
}

double known_render_rate(const tq_audio_playbuf *player)
{
    return player->render_rate ? player->render_rate->load(std::memory_order_relaxed) : 0.0;
}

bool differs_from_file(const tq_audio_playbuf *player, double rate)
{
    return player->file_sample_rate > 0.0f && rate > 0.0 && (double)player->file_sample_rate != rate;
}

// A file at the rate it is rendered at is played as it is: only another rate makes a
// converter (most of a megabyte, cleared when made), on the control side, when the file
// arrives, the graph is first heard, the graph's rate changes to one the file is not at, or
// render calls come at such a rate (tq_audio_playbuf_prepare_rate). Renders are expected at
// the graph's rate until one has come.
bool needs_converter(const tq_audio_playbuf *player)
{
    // A player outside a graph (no rate of its own) converts to whatever it is rendered at.
    const bool off_graph_rate =
        player->file_sample_rate > 0.0f && (double)player->file_sample_rate != player->plugin.unit.sample_rate;
    return off_graph_rate || differs_from_file(player, known_render_rate(player));
}

bool is_heard(const tq_audio_playbuf *player)
{
    return !player->heard || player->heard->load(std::memory_order_acquire) != 0;
}

// The converter of the player's quality and its output buffer, what of them is missing; the
// converter's callback reads home, the record that plays. 0; -1 when the converter cannot be
// made, -2 when the buffer cannot (what was made stays, for release_ to free).
int make_converter(tq_audio_playbuf *player, tq_audio_playbuf *home)
{
    if (!player->resample_buffer) {
        const size_t samples = (size_t)player->buffer_frames * player->file_channels;
        player->resample_buffer = tq_audio_samples_alloc(samples);
        if (!player->resample_buffer)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (player->resampler)
        return 0;
    int error = 0;
    player->resampler =
        src_callback_new(src_input_callback, player->converter, (int)player->file_channels, &error, home);
    if (!player->resampler) {
        TQ_LOG_ERROR("Could not create converter: %s", src_strerror(error));
        return TQ_TIMELINE_ERR_GENERIC;
    }
    player->converter_warm = 0;
    return 0;
}

// Converts a little silence, then forgets it: the converter's first use reads its coefficient
// table and runs code that the process may not have touched yet, and the render's first
// converted blocks would fault those pages in. The player's play state stays as it was; it
// must not be rendering (control side, under its lock, or not yet listed).
void warm_converter(tq_audio_playbuf *p)
{
    if (!p->resampler || p->converter_warm || !p->resample_buffer || !p->read_buffer || !p->decoder)
        return;
    const int32_t delay = p->start_delay, chunk = p->chunk_frames;
    // A start delay longer than the conversion keeps the decoder where it stands: the chunks
    // the converter asks for are silence.
    p->start_delay = INT32_MAX;
    p->chunk_frames = p->buffer_frames;
    src_callback_read(p->resampler, WARM_RATIO, WARM_FRAMES, p->resample_buffer);
    p->start_delay = delay;
    p->chunk_frames = chunk;
    src_reset(p->resampler);
    p->converter_used = 0;
    p->converter_warm = 1;
}

// Last stage: a stopped player at the file's start, with its plugin and note slots.
void install_loaded(tq_audio_playbuf *player)
{
    tq_audio_unit &unit = player->plugin.unit;
    strcpy(unit.name, "playbuf");
    player->plugin.implementation = player->decoder;
    player->playing = 0;
    player->start_delay = 0;
    player->read_position = 0;
    player->chunk_frames = 0;
    player->seek_offset = -1;
    player->seek_target = 0;
    player->loop_count.store(0, std::memory_order_relaxed);
    player->crossfade_active = 0;
    player->crossfade_position = 0;
    player->plugin.ops.num_inputs = playbuf_num_inputs_;
    player->plugin.ops.num_outputs = playbuf_num_outputs_;
    player->plugin.ops.render = playbuf_render_;
    player->plugin.ops.deinit = playbuf_deinit_;
    unit.ops.note_on = playbuf_start_;
    unit.ops.note_off = playbuf_stop_;
}

// The load proper, building everything into player; the converter calls back into home, the
// record that will play what is loaded here (player itself, or the one a reload swaps into).
// Every failure leaves player released.
int load_into(tq_audio_playbuf *player, tq_audio_playbuf *home, const char *source, uint32_t length,
              tq_decoder_bytes *shared, int resample_quality, double loop_start, double loop_end)
{
    release_(player);
    int rc = open_decoder(player, source, length, shared);
    if (rc < 0)
        return rc;
    rc = read_format(player, source, length, loop_start, loop_end);
    if (rc >= 0)
        rc = make_buffers(player, is_heard(home));
    if (rc < 0) {
        release_(player);
        return rc;
    }
    player->converter = converter_for_quality(resample_quality);
    if (is_heard(home) && needs_converter(player) && (rc = make_converter(player, home)) < 0) {
        release_(player);
        return rc;
    }
    install_loaded(player);
    // A reload's scratch warms what it made once it is swapped in: the converter reads home.
    if (player == home)
        warm_converter(player);
    return 0;
}

void lock_if(tq_timeline_mutex *m)
{
    if (m)
        tq_timeline_mutex_lock(m);
}

void unlock_if(tq_timeline_mutex *m)
{
    if (m)
        tq_timeline_mutex_unlock(m);
}

// Exchanges everything a load makes between two players: the decoder, the converter, the
// buffers, the file's figures, the play state and the slots that only a loaded player fills.
// The component, the gain and the loop switch stay with their record.
void swap_loaded(tq_audio_playbuf *a, tq_audio_playbuf *b)
{
    using std::swap;
    swap(a->decoder, b->decoder);
    swap(a->read_buffer, b->read_buffer);
    swap(a->start_delay, b->start_delay);
    swap(a->playing, b->playing);
    swap(a->resampler, b->resampler);
    swap(a->resample_buffer, b->resample_buffer);
    swap(a->chunk_frames, b->chunk_frames);
    swap(a->seek_offset, b->seek_offset);
    swap(a->seek_target, b->seek_target);
    swap(a->read_position, b->read_position);
    swap(a->file_frames, b->file_frames);
    swap(a->file_sample_rate, b->file_sample_rate);
    swap(a->crossfade_buffer, b->crossfade_buffer);
    swap(a->crossfade_length, b->crossfade_length);
    swap(a->crossfade_position, b->crossfade_position);
    swap(a->loop_end, b->loop_end);
    swap(a->loop_start, b->loop_start);
    swap(a->crossfade_active, b->crossfade_active);
    swap(a->file_channels, b->file_channels);
    swap(a->buffer_frames, b->buffer_frames);
    swap(a->converter, b->converter);
    swap(a->converter_used, b->converter_used);
    swap(a->converter_warm, b->converter_warm);
    swap(a->plugin.ops, b->plugin.ops);
    swap(a->plugin.implementation, b->plugin.implementation);
    swap(a->plugin.unit.ops.note_on, b->plugin.unit.ops.note_on);
    swap(a->plugin.unit.ops.note_off, b->plugin.unit.ops.note_off);
    swap(a->plugin.unit.name, b->plugin.unit.name);
}

} // namespace

int tq_audio_playbuf_load(tq_audio_playbuf *player, const char *source, uint32_t length, int resample_quality,
                          double loop_start, double loop_end)
{
    if (!player)
        return TQ_TIMELINE_ERR_GENERIC;
    return load_into(player, player, source, length, nullptr, resample_quality, loop_start, loop_end);
}

namespace {

int reload(tq_audio_playbuf *player, tq_timeline_mutex *lock, const char *source, uint32_t length,
           tq_decoder_bytes *shared, int resample_quality, double loop_start, double loop_end)
{
    if (!player)
        return TQ_TIMELINE_ERR_GENERIC;
    // The scratch record only carries loaded state: it needs no component of its own.
    auto *scratch = (tq_audio_playbuf *)calloc(1, sizeof(tq_audio_playbuf));
    if (!scratch)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    lock_if(lock);
    scratch->plugin.unit.block_size = player->plugin.unit.block_size;
    scratch->plugin.unit.sample_rate = player->plugin.unit.sample_rate;
    scratch->render_rate = player->render_rate;
    unlock_if(lock);

    int rc = load_into(scratch, player, source, length, shared, resample_quality, loop_start, loop_end);

    lock_if(lock);
    // The graph may have been silenced for use while the file loaded without its converter.
    while (rc >= 0 && !scratch->resampler && is_heard(player) && needs_converter(scratch)) {
        unlock_if(lock);
        rc = make_converter(scratch, player);
        if (rc < 0)
            release_(scratch);
        lock_if(lock);
    }
    swap_loaded(player, scratch);
    player->loop_count.store(0, std::memory_order_relaxed);
    if (rc >= 0)
        warm_converter(player);
    // The graph may have grown its blocks while the file loaded.
    if (rc >= 0 && player->plugin.unit.block_size > (uint32_t)player->buffer_frames &&
        playbuf_block_size_changed_(&player->plugin.unit, player->plugin.unit.block_size) < 0) {
        release_(player);
        rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    unlock_if(lock);
    // What the player held before, released where the render can no longer reach it.
    release_(scratch);
    free(scratch);
    return rc;
}

} // namespace

int tq_audio_playbuf_reload(tq_audio_playbuf *player, tq_timeline_mutex *lock, const char *source, uint32_t length,
                            int resample_quality, double loop_start, double loop_end)
{
    return reload(player, lock, source, length, nullptr, resample_quality, loop_start, loop_end);
}

int tq_audio_playbuf_reload_bytes(tq_audio_playbuf *player, tq_timeline_mutex *lock, tq_decoder_bytes *bytes,
                                  int resample_quality, double loop_start, double loop_end)
{
    if (!bytes)
        return TQ_TIMELINE_ERR_GENERIC;
    return reload(player, lock, tq_decoder_bytes_data(bytes), (uint32_t)tq_decoder_bytes_length(bytes), bytes,
                  resample_quality, loop_start, loop_end);
}

int tq_audio_playbuf_prepare_rate(tq_audio_playbuf *player, double rate)
{
    if (!player || !player->decoder || !is_heard(player) || !differs_from_file(player, rate))
        return 0;
    if (!player->resampler) {
        const int rc = make_converter(player, player);
        if (rc < 0)
            return rc;
    }
    warm_converter(player);
    return 0;
}

void tq_audio_playbuf_seek(tq_audio_playbuf *player, int target, int offset, int delay)
{
    if (!player)
        return;
    if (delay < 0)
        delay = 0;
    if (!player->playing && player->decoder) {
        // Nothing was sounding: jump now and stay silent up to the offset.
        jump_to(player, target);
        player->crossfade_active = 0;
        player->crossfade_position = 0;
        player->start_delay = tq_timeline_i64_to_i32((int64_t)(offset > 0 ? offset : 0) + delay);
        player->seek_offset = -1;
        player->playing = 1;
        return;
    }
    player->playing = 1;
    player->seek_target = target;
    player->seek_offset = offset;
    player->start_delay = delay;
}
