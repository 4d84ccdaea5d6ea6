// Expansion of compressed payloads: a little-endian output size, then groups
// of one control byte (most significant bit first, set = back-reference)
// followed by up to eight tokens. A literal is one byte; a back-reference is
// two bytes b1 b2 giving offset = b1 | (b2 >> 4) << 8 and length = (b2 & 15) + 2.
//
// The decoder below is a fast form of the plain one-byte-at-a-time loop and
// produces exactly its output on every input: whole groups are decoded
// without per-token bounds checks when the input and the output both have
// room for the largest possible group, and everything near either end goes
// through the plain loop.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quarnel_dat/detail/little_endian.hpp"
#include "quarnel_dat/utils.hpp"

namespace quarnel_dat::utils {

namespace {

constexpr std::size_t kMaxLength = 17;
// Input a group may touch on the fast path: the control byte, eight two-byte
// back-references, and the 17-byte load of a literal at the last token.
constexpr std::size_t kFastGroupInput = 1 + 7 * 2 + 17;
// Output a group may touch on the fast path: eight 17-byte copies, plus the
// 24 bytes a wide copy may write from its token's start (bytes past the token
// are overwritten by later tokens or cut off at the end).
constexpr std::size_t kFastGroupOutput = 8 * kMaxLength + 24;

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    std::memcpy(p, &v, 8);
}

// Copies `length` (2 to 17) bytes from `offset` back, 2 <= offset < 16 and
// offset <= bytes already produced, as the byte-at-a-time copy would; writes
// up to 17 bytes. The pattern is built in registers from bytes that are
// already final, so no load waits on the stores of this copy.
inline void copy_match(std::uint8_t* dst, std::size_t offset, std::size_t length) noexcept {
    const std::uint8_t* src = dst - offset;
    if (offset >= 8) {
        // The pattern is src[0 .. offset): `head` holds its first 8 bytes and
        // `tail` its last 8; output bytes 8 to 15 continue the pattern from
        // byte 8 and wrap around to its start.
        const std::uint64_t head = load_u64(src);
        const std::uint64_t tail = load_u64(src + offset - 8);
        const unsigned wrap = static_cast<unsigned>(offset - 8) * 8;  // 0 to 56
        const std::uint64_t second = wrap == 0 ? head : (tail >> (64 - wrap)) | (head << wrap);
        store_u64(dst, head);
        store_u64(dst + 8, second);
        dst[16] = dst[16 - offset];
    } else {
        for (std::size_t i = 0; i < length; ++i)
            dst[i] = src[i];
    }
}

// Decodes whole groups for as long as the input and the output both have
// room for the largest group, so no token needs a bounds check. Starts on a
// control byte with at least 16 bytes of output produced; returns false when
// an end marker stopped decoding.
bool decode_groups(const std::uint8_t*& in, const std::uint8_t* end, std::uint8_t* base,
                   std::size_t& produced, std::size_t limit) noexcept {
    const std::uint8_t* p = in;
    std::size_t n = produced;
    // The byte and end of the last run of one repeated byte: a run that
    // continues it needs no load of the byte just stored.
    std::uint64_t run_value = 0;
    std::size_t run_end = 0;
    // The distance of the last short-distance copy, the start of the stretch
    // that repeats with that period, and where the copy ended.
    std::size_t period = 0;
    std::size_t period_start = 0;
    std::size_t period_end = 0;
    bool going = true;

    while (static_cast<std::size_t>(end - p) >= kFastGroupInput && limit - n >= kFastGroupOutput) {
        const std::uint8_t group = *p++;
        if (group == 0) {
            // Eight literals, the common case of incompressible data.
            std::memcpy(base + n, p, 8);
            n += 8;
            p += 8;
            continue;
        }
        for (unsigned shift = 8; shift-- > 0;) {
            // All ones for a back-reference, zero for a literal. Hidden from
            // the optimiser, which would otherwise turn the selections below
            // back into a branch on the token's kind; the kinds of
            // neighbouring tokens follow no pattern a predictor could learn.
            std::uintptr_t select = std::uintptr_t{0} - ((group >> shift) & 1U);
            __asm__("" : "+r"(select));
            const std::size_t offset = p[0] | (static_cast<std::size_t>(p[1] >> 4) << 8);
            const std::size_t length = static_cast<std::size_t>(p[1] & 0x0F) + 2;
            const std::uintptr_t unusual = std::uintptr_t{0} - (offset - 16 > n - 16 ? 1U : 0U);
            if ((select & unusual) != 0) {
                // Distances below 16, before the start, or 0.
                p += 2;
                if (offset == 1) {
                    const std::uint64_t value =
                        n == run_end ? run_value : 0x0101010101010101ULL * base[n - 1];
                    store_u64(base + n, value);
                    store_u64(base + n + 8, value);
                    store_u64(base + n + 16, value);
                    n += length;
                    run_value = value;
                    run_end = n;
                } else if (offset == 0) {
                    going = false;  // an end marker
                    break;
                } else if (offset <= n) {
                    // Short distances repeat a pattern. When this copy goes
                    // on from one with the same distance, everything since
                    // the first one's source repeats it, so the bytes can be
                    // taken from a whole number of periods further back,
                    // where no recent store overlaps them.
                    if (offset != period || n != period_end) {
                        period = offset;
                        period_start = n - offset;
                    }
                    const std::size_t reach =
                        std::min((n - period_start) / offset, (64 + offset - 1) / offset) * offset;
                    if (reach >= 16) {
                        std::memcpy(base + n, base + n - reach, 16);
                        base[n + 16] = base[n + 16 - reach];
                    } else {
                        copy_match(base + n, offset, length);
                    }
                    n += length;
                    period_end = n;
                } else {
                    // Reaching before the start reads byte 0 until the
                    // output is long enough for the distance.
                    for (std::size_t i = 0; i < length; ++i, ++n) {
                        base[n] = base[n >= offset ? n - offset : 0];
                    }
                }
                continue;
            }
            // A literal copies from the input, a back-reference from the
            // output, both 17 bytes wide (bytes past the token are rewritten
            // by the next one).
            const auto from_input = reinterpret_cast<std::uintptr_t>(p);
            const auto from_output = reinterpret_cast<std::uintptr_t>(base) + n - offset;
            const auto* src = reinterpret_cast<const std::uint8_t*>(
                from_input ^ ((from_input ^ from_output) & select));
            std::memcpy(base + n, src, 16);
            base[n + 16] = src[16];
            n += 1 + ((length - 1) & select);
            p += 1 + (select & 1U);
        }
        if (!going)
            break;
    }
    in = p;
    produced = n;
    return going;
}

}  // namespace

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input) {
    if (input.size() < 4)
        return std::vector<std::uint8_t>(input.begin(), input.end());

    const std::uint32_t output_size = detail::load_u32_le(input.data());
    const std::uint8_t* p = input.data() + 4;
    const std::uint8_t* const end = input.data() + input.size();
    const std::size_t stream_size = input.size() - 4;

    // Every token takes at least one input byte and gives at most 8.5 output
    // bytes, so the stream cannot fill more than this, whatever the declared
    // size claims.
    const std::size_t expandable = stream_size / 2 * kMaxLength + kMaxLength;
    const std::size_t limit = std::min<std::size_t>(output_size, expandable);

    std::vector<std::uint8_t> out(limit);
    std::uint8_t* const base = out.data();
    std::size_t n = 0;

    // The plain loop, one token at a time, near either end; whole groups in
    // between go to decode_groups.
    std::uint8_t control = 0;
    unsigned mask = 0;
    while (n < limit && p < end) {
        if (mask == 0) {
            if (n >= 16 && static_cast<std::size_t>(end - p) >= kFastGroupInput &&
                limit - n >= kFastGroupOutput) {
                if (!decode_groups(p, end, base, n, limit))
                    break;
                continue;
            }
            control = *p++;
            mask = 0x80;
        }

        if ((control & mask) != 0) {
            if (end - p < 2)
                break;
            const std::size_t offset = p[0] | (static_cast<std::size_t>(p[1] >> 4) << 8);
            const std::size_t length = static_cast<std::size_t>(p[1] & 0x0F) + 2;
            p += 2;
            // An end marker, or nothing produced yet to copy from.
            if (offset == 0 || n == 0)
                break;
            for (std::size_t i = 0; i < length && n < limit; ++i, ++n) {
                base[n] = base[n >= offset ? n - offset : 0];
            }
        } else {
            if (p == end)
                break;
            base[n++] = *p++;
        }
        mask >>= 1;
    }

    out.resize(n);
    return out;
}

}  // namespace quarnel_dat::utils
