// Audio files built byte by byte that decode to far more than their bytes carry: FLAC frames
// whose subframes are constant or are fixed order 0 with escaped, zero-bit residuals (a few
// bytes for 65535 samples a channel), and Ogg Vorbis streams of one-byte packets that each
// decode to a long block of silence in every channel. The Vorbis setup is the smallest the
// format allows: one codebook, one floor, one residue, one mapping, one long-block mode.
#ifndef TQ_TESTS_AUDIO_BOMB_FIXTURE_UTIL_H
#define TQ_TESTS_AUDIO_BOMB_FIXTURE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

// Bits written most significant first (FLAC) or least significant first (Vorbis).
class BitWriter {
public:
    explicit BitWriter(bool msb_first) : msb_(msb_first) {}
    // The low bits of value (at most 64).
    void put(uint64_t value, int bits)
    {
        for (int i = 0; i < bits; i++) {
            const int bit = (int)((value >> (msb_ ? bits - 1 - i : i)) & 1);
            if (used_ == 0)
                bytes_.push_back(0);
            bytes_.back() |= (uint8_t)(bit << (msb_ ? 7 - used_ : used_));
            used_ = (used_ + 1) & 7;
        }
    }
    void bytes(std::initializer_list<uint8_t> b)
    {
        for (uint8_t v : b)
            put(v, 8);
    }
    // Pads to a whole byte with zero bits.
    std::vector<uint8_t> take()
    {
        used_ = 0;
        return std::move(bytes_);
    }

private:
    bool msb_;
    int used_ = 0;
    std::vector<uint8_t> bytes_;
};

// A FLAC stream of hand-made frames behind a STREAMINFO whose total is whatever the test
// claims (0: unknown).
class FlacWriter {
public:
    enum Subframe { kConstant, kFixedEscaped };

    FlacWriter(int channels, uint64_t claimed_total, Subframe kind = kConstant) : channels_(channels), kind_(kind)
    {
        put({'f', 'L', 'a', 'C', 0x80, 0, 0, 34}); // the last metadata block: STREAMINFO, 34 bytes
        put16(16);                                 // smallest block
        put16(65535);                              // largest block
        put({0, 0, 0, 0, 0, 0});                   // frame sizes unknown
        const uint64_t packed = ((uint64_t)48000 << 44) | ((uint64_t)(channels - 1) << 41) | ((uint64_t)15 << 36) |
                                (claimed_total & 0xfffffffffull);
        for (int s = 56; s >= 0; s -= 8)
            bytes_.push_back((uint8_t)(packed >> s));
        bytes_.insert(bytes_.end(), 16, 0); // no MD5
    }

    // One frame of block samples per channel, each channel holding value (a constant
    // subframe) or 0 (fixed order 0: every residual escaped to zero bits).
    void frame(int block, int16_t value)
    {
        const size_t start = bytes_.size();
        put({0xff, 0xf8, 0x70, (uint8_t)(((channels_ - 1) << 4) | 0x08)}); // block size at the end, 16 bits
        const uint32_t n = frames_++;
        if (n < 0x80)
            put({(uint8_t)n});
        else if (n < 0x800)
            put({(uint8_t)(0xc0 | (n >> 6)), (uint8_t)(0x80 | (n & 0x3f))});
        else
            put({(uint8_t)(0xe0 | (n >> 12)), (uint8_t)(0x80 | ((n >> 6) & 0x3f)), (uint8_t)(0x80 | (n & 0x3f))});
        put16((uint16_t)(block - 1));
        bytes_.push_back(crc8(start));
        BitWriter bits(true);
        for (int c = 0; c < channels_; c++) {
            if (kind_ == kConstant) {
                bits.put(0, 8); // padding, type 000000, no wasted bits
                bits.put((uint16_t)value, 16);
            } else {
                bits.put(0x10, 8); // padding, type 001000 (fixed, order 0), no wasted bits
                bits.put(0, 2);    // Rice coding, 4-bit parameters
                bits.put(0, 4);    // one partition
                bits.put(15, 4);   // escaped...
                bits.put(0, 5);    // ...to residuals of 0 bits
            }
        }
        const std::vector<uint8_t> sub = bits.take();
        bytes_.insert(bytes_.end(), sub.begin(), sub.end());
        put16(crc16(start));
    }

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void put(std::initializer_list<uint8_t> b) { bytes_.insert(bytes_.end(), b); }
    void put16(uint16_t v) { put({(uint8_t)(v >> 8), (uint8_t)v}); }
    uint8_t crc8(size_t from) const
    {
        uint8_t crc = 0;
        for (size_t i = from; i < bytes_.size(); i++) {
            crc ^= bytes_[i];
            for (int k = 0; k < 8; k++)
                crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }
    uint16_t crc16(size_t from) const
    {
        uint16_t crc = 0;
        for (size_t i = from; i < bytes_.size(); i++) {
            crc ^= (uint16_t)(bytes_[i] << 8);
            for (int k = 0; k < 8; k++)
                crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    }

    int channels_;
    Subframe kind_;
    uint32_t frames_ = 0;
    std::vector<uint8_t> bytes_;
};

// An Ogg Vorbis stream of channels at 48 kHz with 8192-frame blocks: the three headers, then
// packets one-byte audio packets, each of which decodes to 4096 frames of silence after the
// first; every page's granule position gives the frames decoded by its end. Without its
// setup header the stream ends after the comment header: a malformed file whose open the
// audio-file library gives up on after the codec has allocated what it keeps.
inline std::vector<uint8_t> vorbis_bomb(int channels, uint32_t packets, bool with_setup = true)
{
    constexpr int64_t kFramesPerPacket = 4096;

    BitWriter id(false);
    id.bytes({1, 'v', 'o', 'r', 'b', 'i', 's'});
    id.put(0, 32);       // version
    id.put(channels, 8); // channels
    id.put(48000, 32);   // rate
    for (int i = 0; i < 3; i++)
        id.put(0, 32);       // bit rates: none given
    id.put(13 | 13 << 4, 8); // both block sizes 8192
    id.put(1, 8);            // framing
    BitWriter comment(false);
    comment.bytes({3, 'v', 'o', 'r', 'b', 'i', 's'});
    comment.put(0, 32); // vendor: empty
    comment.put(0, 32); // no comments
    comment.put(1, 8);  // framing
    BitWriter setup(false);
    setup.bytes({5, 'v', 'o', 'r', 'b', 'i', 's'});
    setup.put(0, 8);         // one codebook:
    setup.put(0x564342, 24); //   sync
    setup.put(1, 16);        //   dimension 1
    setup.put(2, 24);        //   two entries,
    setup.put(0, 2);         //   unordered, not sparse,
    setup.put(0, 10);        //   both one bit long,
    setup.put(0, 4);         //   no lookup
    setup.put(0, 6);         // one time transform,
    setup.put(0, 16);        //   of type 0
    setup.put(0, 6);         // one floor:
    setup.put(1, 16);        //   type 1,
    setup.put(1, 5);         //   one partition
    setup.put(0, 4);         //   of class 0:
    setup.put(0, 3);         //   dimension 1,
    setup.put(0, 2);         //   no subclasses,
    setup.put(0, 8);         //   no book
    setup.put(0, 2);         //   multiplier 1
    setup.put(8, 4);         //   8 range bits,
    setup.put(128, 8);       //   one post at 128
    setup.put(0, 6);         // one residue:
    setup.put(0, 16);        //   type 0,
    setup.put(0, 24 * 2);    //   empty (begin 0, end 0),
    setup.put(0, 24);        //   partitions of 1,
    setup.put(0, 6);         //   one classification,
    setup.put(0, 8);         //   classified by book 0,
    setup.put(0, 4);         //   without cascade
    setup.put(0, 6);         // one mapping:
    setup.put(0, 16);        //   type 0,
    setup.put(0, 4);         //   one submap, no coupling, reserved bits
    setup.put(0, 24);        //   the submap: time, floor 0, residue 0
    setup.put(0, 6);         // one mode:
    setup.put(1, 1);         //   long blocks,
    setup.put(0, 40);        //   window 0, transform 0, mapping 0
    setup.put(1, 1);         // framing

    std::vector<uint8_t> out;
    uint32_t sequence = 0;
    // One page of whole packets, with its lacing and checksum.
    auto page = [&](const std::vector<std::vector<uint8_t>> &packets_on_page, int flags, int64_t granule) {
        std::vector<uint8_t> lacing, body;
        for (const auto &p : packets_on_page) {
            size_t n = p.size();
            for (; n >= 255; n -= 255)
                lacing.push_back(255);
            lacing.push_back((uint8_t)n);
            body.insert(body.end(), p.begin(), p.end());
        }
        const size_t at = out.size();
        for (uint8_t c : std::initializer_list<uint8_t>{'O', 'g', 'g', 'S', 0, (uint8_t)flags})
            out.push_back(c);
        for (int i = 0; i < 8; i++)
            out.push_back((uint8_t)((uint64_t)granule >> (8 * i)));
        for (uint32_t v : {0x7462u, sequence++, 0u}) // serial, sequence, checksum (below)
            for (int i = 0; i < 4; i++)
                out.push_back((uint8_t)(v >> (8 * i)));
        out.push_back((uint8_t)lacing.size());
        out.insert(out.end(), lacing.begin(), lacing.end());
        out.insert(out.end(), body.begin(), body.end());
        uint32_t crc = 0;
        for (size_t i = at; i < out.size(); i++) {
            crc ^= (uint32_t)out[i] << 24;
            for (int k = 0; k < 8; k++)
                crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
        for (int i = 0; i < 4; i++)
            out[at + 22 + i] = (uint8_t)(crc >> (8 * i));
    };
    page({id.take()}, 2, 0);
    if (!with_setup) {
        page({comment.take()}, 0, 0);
        return out;
    }
    page({comment.take(), setup.take()}, 0, 0);
    uint32_t done = 0;
    while (done < packets) {
        const uint32_t n = packets - done < 255 ? packets - done : 255;
        done += n;
        const int64_t decoded = (int64_t)(done - 1) * kFramesPerPacket;
        page(std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>{0}), done == packets ? 4 : 0, decoded);
    }
    return out;
}

#endif
