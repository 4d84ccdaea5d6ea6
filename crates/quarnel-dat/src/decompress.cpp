// Expansion of compressed payloads: a little-endian output size, then groups
// of one control byte (most significant bit first, set = back-reference)
// followed by up to eight tokens. A literal is one byte; a back-reference is
// two bytes b1 b2 giving offset = b1 | (b2 >> 4) << 8 and length = (b2 & 15) + 2.
//
// The decoder below is a fast form of the plain one-byte-at-a-time loop and
// produces exactly its output on every input. Whole groups are decoded
// without per-token bounds checks while the input and the output both have
// room for the largest possible group; everything near either end goes
// through the plain loop. How a group goes depends on how many
// back-references recent groups held:
//
// - Where they are many, the shape of text and tables: eight literals are
//   one 8-byte copy, eight back-references (long runs, repeated patterns)
//   go one by one, and a mix of both goes without a branch on each token's
//   kind, which follows no pattern a predictor could learn: every token
//   copies 16 bytes, from the input or from the output, and moves on by its
//   own length. Only back-references whose distance is below 16 (the copy
//   overlaps what it writes) or reaches before the start, and those 17
//   bytes long, branch off; they are rare in such data.
// - Where they are few, as in data that barely compresses: a group with at
//   most one back-reference, nearly every group there, goes without a
//   branch on whether it has one or where: two 8-byte copies of literals
//   around one 17-byte copy. Groups with more go run of literals by run.
//   Long stretches of literals only go group after group in a tight loop.
//
// Copies write past their token's end; later tokens overwrite those bytes,
// and the room checks keep every write inside the output.
//
// The same decoding serves the whole-buffer functions and the streaming
// decoder, which hands it the input and the room for output in pieces.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/detail/little_endian.hpp"

namespace quarnel_dat::utils {

namespace {

constexpr std::size_t kMaxLength = 17;
constexpr std::size_t kMaxDistance = 4095;
// Input a group may read on the fast path: the control byte, seven two-byte
// back-references, and the 16-byte load of a literal at the last token.
constexpr std::size_t kGroupInput = 1 + 7 * 2 + 16;
// Output a group may write on the fast path: eight 17-byte copies, plus the
// 24 bytes a copy may write from its token's start.
constexpr std::size_t kGroupOutput = 8 * kMaxLength + 24;
// Unaligned little-endian words.
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i)
            v = v << 8 | p[i];
    }
    return v;
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i, v >>= 8)
            p[i] = static_cast<std::uint8_t>(v);
    }
}

// --- Short distances --------------------------------------------------------
//
// A copy whose distance d is below 16 repeats the last d bytes of the output.
// Loading those bytes right after they were stored would wait for the
// stores, so a copy that goes on from the previous one at the same distance
// takes what it needs from registers or from a whole number of periods back.

struct Repetition {
    std::size_t distance = 0;
    std::size_t start = 0;  // where the repeating stretch began
    std::size_t end = 0;    // where the last copy at this distance ended
    // For distances below 8: the next 8 bytes of the repetition at `end`.
    std::uint64_t next = 0;
};

// kRepeat[d] * v repeats the low d bytes of v across a word, for d < 8.
constexpr auto kRepeat = [] {
    std::array<std::uint64_t, 8> r{};
    for (unsigned d = 1; d < 8; ++d) {
        for (unsigned at = 0; at < 64; at += 8 * d)
            r[d] |= std::uint64_t{1} << at;
    }
    return r;
}();

// kStep[d]: the largest multiple of d that is at most 8, for d < 8.
constexpr auto kStep = [] {
    std::array<std::uint8_t, 8> r{};
    for (unsigned d = 1; d < 8; ++d)
        r[d] = static_cast<std::uint8_t>(8 / d * d);
    return r;
}();

// kReach[d]: the smallest multiple of d that is at least 64, for d < 16.
constexpr auto kReach = [] {
    std::array<std::uint8_t, 16> r{};
    for (unsigned d = 1; d < 16; ++d)
        r[d] = static_cast<std::uint8_t>((64 + d - 1) / d * d);
    return r;
}();

// kRemainder[length][d] = length % d, for lengths up to 17 and d below 8.
constexpr auto kRemainder = [] {
    std::array<std::array<std::uint8_t, 8>, kMaxLength + 1> r{};
    for (unsigned length = 0; length <= kMaxLength; ++length) {
        for (unsigned d = 1; d < 8; ++d)
            r[length][d] = static_cast<std::uint8_t>(length % d);
    }
    return r;
}();

// A word that repeats a d-byte pattern (d < 8), moved on by `phase` bytes
// (phase < d): the pattern from byte `phase` on, then again from its start.
inline std::uint64_t advance(std::uint64_t word, unsigned d, unsigned phase) noexcept {
    return (word >> (8 * phase)) | (word << (8 * (d - phase)));
}

// Copies `length` bytes from d back (1 <= d < 16, d <= n) as the one-byte
// copy would, writing 24 bytes at base + n.
inline void copy_repetition(std::uint8_t* base, std::size_t n, unsigned d, std::size_t length,
                            Repetition& last) noexcept {
    std::uint8_t* const dst = base + n;
    const bool goes_on = n == last.end && d == last.distance;
    if (d < 8) {
        // One word of the pattern, stored a whole number of periods apart.
        const std::uint64_t word =
            goes_on ? last.next
                    : (load_u64(dst - d) & ((std::uint64_t{1} << (8 * d)) - 1)) * kRepeat[d];
        const std::size_t step = kStep[d];
        store_u64(dst, word);
        store_u64(dst + step, word);
        store_u64(dst + 2 * step, word);
        last.next = advance(word, d, kRemainder[length][d]);
    } else {
        if (!goes_on)
            last.start = n - d;
        const std::size_t reach = kReach[d];
        if (n - last.start >= reach) {
            // The stretch is long enough for the same bytes to lie a whole
            // number of periods back, stored long enough ago.
            const std::uint8_t* const src = dst - reach;
            std::memcpy(dst, src, 16);
            dst[16] = src[16];
        } else {
            // The pattern is dst[-d .. 0): `head` holds its first 8 bytes and
            // `tail` its last 8; output bytes 8 to d - 1 come from the tail,
            // then the pattern starts over.
            const std::uint64_t head = load_u64(dst - d);
            const std::uint64_t tail = load_u64(dst - 8);
            const unsigned wrap = (d - 8) * 8;  // 0 to 56
            store_u64(dst, head);
            store_u64(dst + 8, wrap == 0 ? head : (tail >> (64 - wrap)) | (head << wrap));
            store_u64(dst + 16, head >> (8 * ((16 - d) & 7)));
        }
    }
    last.end = n + length;
    last.distance = d;
}

// --- The rest of the unusual back-references --------------------------------

struct Copied {
    std::size_t produced;
    bool going;  // false at an end marker
};

// An end marker (offset 0), or a distance reaching before the start of the
// output, which reads byte 0 until the output is long enough for it.
[[gnu::noinline]] Copied copy_rare(std::uint8_t* base, std::size_t n, std::size_t offset,
                                   std::size_t length) noexcept {
    if (offset == 0)
        return {n, false};
    const std::size_t from_start = std::min(length, offset - n);
    std::memset(base + n, base[0], from_start);
    for (std::size_t i = from_start; i < length; ++i)
        base[n + i] = base[n + i - offset];
    return {n + length, true};
}

// A back-reference that a mixed group leaves to this: 17 bytes long, a
// distance below 16, or a rare one. Kept out of line, so the mixed tokens
// stay small.
[[gnu::noinline]] Copied copy_unusual(std::uint8_t* base, std::size_t n, std::size_t offset,
                                      std::size_t length, Repetition& last) noexcept {
    if (offset == 0 || offset > n)
        return copy_rare(base, n, offset, length);
    if (offset >= 16) {
        const std::uint8_t* const src = base + (n - offset);
        std::memcpy(base + n, src, 16);
        base[n + 16] = src[16];
    } else {
        copy_repetition(base, n, static_cast<unsigned>(offset), length, last);
    }
    return {n + length, true};
}

// How many back-references recent groups held, as a decaying sum: each group
// adds kDensityUnit per back-reference and loses an eighth of the sum, which
// so settles at 8 * kDensityUnit times the mean. Below the first bound the
// sparse way is taken, until the sum passes the second.
constexpr unsigned kDensityUnit = 32;
constexpr unsigned kEnterSparse = 8 * kDensityUnit * 3 / 2;
constexpr unsigned kLeaveSparse = 8 * kDensityUnit * 2;
// The other way: this many literals-only groups in a row, each starting
// fewer than kZerosNear output bytes after the one before.
constexpr std::size_t kZerosNear = 48;
constexpr std::size_t kZerosToSparse = 3;
// Below this, nearly every group is literals only, and a branch on that
// is predicted well.
constexpr unsigned kLiteralsOnly = 16;

// --- Groups -----------------------------------------------------------------

struct Tables {
    // Per control byte, the kind of each token from the first: all ones for
    // a back-reference, zero for a literal.
    std::int8_t kind[256][8];
    // Per second byte of a back-reference: the high bits of the distance in
    // place, and the length less one. For the longest length the first is
    // 2^62 less, which puts the distance far below zero: the mixed path
    // copies 16 bytes, and sends 17-byte references the unusual way.
    std::uint64_t high_offset[256];
    std::uint8_t length_less_one[256];
    // Per control byte: the literals before its first back-reference (8 for
    // none), and kDensityUnit times its number of back-references.
    std::uint8_t literals_before[256];
    std::uint16_t references[256];
};

constexpr Tables kTables = [] {
    Tables t{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned k = 0; k < 8; ++k)
            t.kind[c][k] = static_cast<std::int8_t>(((c >> (7 - k)) & 1) != 0 ? -1 : 0);
        t.high_offset[c] = ((c >> 4) << 8) - ((c & 0x0F) == 0x0F ? std::uint64_t{1} << 62 : 0);
        t.length_less_one[c] = static_cast<std::uint8_t>((c & 0x0F) + 1);
        t.literals_before[c] =
            static_cast<std::uint8_t>(std::countl_zero(static_cast<std::uint8_t>(c)));
        t.references[c] =
            static_cast<std::uint16_t>(static_cast<unsigned>(std::popcount(c)) * kDensityUnit);
    }
    return t;
}();

// The kind of the k-th token: all ones for a back-reference, zero for a
// literal.
inline std::uintptr_t token_kind(const std::int8_t* kinds, unsigned k) noexcept {
    auto kind = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(kinds[k]));
    __asm__("" : "+r"(kind));  // opaque, so the choices made on it stay branch-free
    return kind;
}

// Where decoding stands: the next input byte and the output produced.
struct Position {
    const std::uint8_t* p;
    std::size_t n;
};

// The k-th token of a group of literals and back-references; false at an
// end marker. NearStart: the output may be shorter than a distance.
template <bool NearStart>
[[gnu::always_inline]] inline bool mixed_token(Position& at, std::uint8_t* base,
                                               const std::int8_t* kinds, unsigned k,
                                               Repetition& last) noexcept {
    const std::uint8_t* const p = at.p;
    const std::size_t n = at.n;
    const std::uintptr_t reference = token_kind(kinds, k);
    const std::size_t b2 = p[1];
    const std::size_t offset = p[0] + kTables.high_offset[b2];
    // A back-reference whose distance is below 16 (it wraps below zero) or
    // beyond the output, or one 17 bytes long. A literal's bytes are no
    // distance, and masked off they pass; testing them as one would be a
    // branch on data.
    bool unusual;
    if constexpr (NearStart) {
        unusual = ((offset - 16) & reference) > n - 16;
    } else {
        unusual = static_cast<std::intptr_t>((offset - 16) & reference) < 0;
    }
    if (unusual) {
        at.p = p + 2;
        const Copied c = copy_unusual(base, n, p[0] | (b2 >> 4) << 8, (b2 & 0x0F) + 2, last);
        at.n = c.produced;
        return c.going;
    }
    // A literal copies from the input, a back-reference from the output,
    // both 16 bytes wide; the choice compiles to a conditional move.
    const std::uint8_t* src = reference != 0 ? base + n - offset : p;
    std::memcpy(base + n, src, 16);
    at.n = n + 1 + (kTables.length_less_one[b2] & reference);
    at.p = p + (1 - reference);  // one byte for a literal, two for a back-reference
    return true;
}

// A group of eight back-references; false at an end marker.
template <bool NearStart>
bool reference_group(Position& at, std::uint8_t* base, Repetition& last) noexcept {
    // A copy the compiler can keep in registers; written back at the end.
    Repetition r = last;
    const std::uint8_t* p = at.p;
    std::size_t n = at.n;
    bool going = true;
    for (unsigned k = 0; k < 8 && going; ++k, p += 2) {
        const std::size_t offset = p[0] | (static_cast<std::size_t>(p[1] >> 4) << 8);
        const std::size_t length = static_cast<std::size_t>(p[1] & 0x0F) + 2;
        if (offset >= 16 && (!NearStart || offset <= n)) {
            std::memcpy(base + n, base + n - offset, 16);
            base[n + 16] = base[n + 16 - offset];
            n += length;
        } else if (offset != 0 && offset <= n) {
            copy_repetition(base, n, static_cast<unsigned>(offset), length, r);
            n += length;
        } else {
            const Copied c = copy_rare(base, n, offset, length);
            n = c.produced;
            going = c.going;
        }
    }
    last = r;
    at.p = p;
    at.n = n;
    return going;
}

// A group with at most one back-reference, the usual one in data that
// barely compresses, decoded without a branch on where the back-reference
// is or whether there is one: the literals before it are one 8-byte copy,
// then the back-reference (or, if there is none, a harmless copy of input
// bytes that later output overwrites), then the literals after it, another
// 8-byte copy. False at an end marker.
template <bool NearStart>
[[gnu::always_inline]] inline bool single_group(Position& at, std::uint8_t* base, unsigned control,
                                                Repetition& last) noexcept {
    const std::uint8_t* p = at.p;
    std::size_t n = at.n;
    std::memcpy(base + n, p, 8);
    const unsigned run = kTables.literals_before[control];
    n += run;
    p += run;
    // All ones with a back-reference, zero without.
    auto has = static_cast<std::size_t>(0) - static_cast<std::size_t>(control != 0);
    __asm__("" : "+r"(has));  // opaque, so the choices made on it stay branch-free
    const std::size_t b2 = p[1];
    const std::size_t offset = p[0] | ((b2 >> 4) << 8);
    // A distance below 16 (it wraps below zero) or beyond the output.
    if (((offset - 16) & has) > n - 16) [[unlikely]] {
        const Copied c = copy_unusual(base, n, offset, (b2 & 0x0F) + 2, last);
        p += 2;
        n = c.produced;
        if (!c.going) {
            at = {p, n};
            return false;
        }
    } else {
        const std::uint8_t* const src = has != 0 ? base + n - offset : p;
        std::memcpy(base + n, src, 16);
        base[n + 16] = src[16];
        n += ((b2 & 0x0F) + 2) & has;
        p += 2 & has;
    }
    std::memcpy(base + n, p, 8);
    // Where the next group starts depends only on whether there was a
    // back-reference, not on where it was: the next control byte is found
    // without waiting for the loads above.
    at = {at.p + 8 + (has & 1), at.n + 8 + ((((b2 & 0x0F) + 2) - 1) & has)};
    return true;
}

// A group with few back-references, as data that barely compresses gives:
// each run of literals is one 8-byte copy, then the back-reference that ends
// it, so the work goes with the number of back-references rather than of
// tokens. False at an end marker.
template <bool NearStart>
[[gnu::always_inline]] inline bool sparse_group(Position& at, std::uint8_t* base, unsigned control,
                                                Repetition& last) noexcept {
    const std::uint8_t* p = at.p;
    std::size_t n = at.n;
    unsigned kinds = control;  // the kinds of the tokens left, from bit 7 on
    unsigned left = 8;         // tokens left in the group
    for (;;) {
        std::memcpy(base + n, p, 8);
        if (kinds == 0) {
            n += left;
            p += left;
            break;
        }
        const unsigned run = kTables.literals_before[kinds];
        n += run;
        p += run;
        kinds = (kinds << (run + 1)) & 0xFF;
        left -= run + 1;
        const std::size_t offset = p[0] | (static_cast<std::size_t>(p[1] >> 4) << 8);
        const std::size_t length = static_cast<std::size_t>(p[1] & 0x0F) + 2;
        p += 2;
        if (offset >= 16 && (!NearStart || offset <= n)) [[likely]] {
            const std::uint8_t* const src = base + n - offset;
            std::memcpy(base + n, src, 16);
            base[n + 16] = src[16];
            n += length;
        } else if (offset != 0 && offset <= n) {
            copy_repetition(base, n, static_cast<unsigned>(offset), length, last);
            n += length;
        } else {
            const Copied c = copy_rare(base, n, offset, length);
            n = c.produced;
            if (!c.going) {
                at = {p, n};
                return false;
            }
        }
    }
    at = {p, n};
    return true;
}

// Decodes whole groups for as long as the input and the output both have
// room for the largest group, so no token needs a bounds check, and the
// group starts before `stop`. Starts on a control byte with at least 16
// bytes of output produced; returns false when an end marker stopped
// decoding. With NearStart, also stops once the output is longer than any
// distance, after which none can reach before its start.
template <bool NearStart>
bool decode_groups(const std::uint8_t*& in, const std::uint8_t* end, const std::uint8_t* stop,
                   std::uint8_t* base, std::size_t& produced, std::size_t room, Repetition& last,
                   unsigned& density) noexcept {
    Position at{in, produced};
    bool going = true;
    unsigned sum = density;
    // A group may start before these: its input and output fit.
    const std::uint8_t* const input_bound = std::min(end - (kGroupInput - 1), stop);
    const std::size_t output_bound =
        std::min(room - kGroupOutput + 1, NearStart ? kMaxDistance + 16 : room);
    const auto room_for_group = [&] { return at.p < input_bound && at.n < output_bound; };
    bool sparse = sum < kLeaveSparse;
    while (going && room_for_group()) {
        if (sparse) {
            do {
                const unsigned group = *at.p++;
                sum = sum - (sum >> 3) + kTables.references[group];
                if (sum < kLiteralsOnly && group == 0) {
                    // Group after group of literals, while the room lasts.
                    for (;;) {
                        std::memcpy(base + at.n, at.p, 8);
                        at.n += 8;
                        at.p += 8;
                        if (!room_for_group() || *at.p != 0)
                            break;
                        ++at.p;
                    }
                } else if (kTables.references[group] <= kDensityUnit) {
                    going = single_group<NearStart>(at, base, group, last);
                } else {
                    going = sparse_group<NearStart>(at, base, group, last);
                }
            } while (going && sum < kLeaveSparse && room_for_group());
        } else {
            // Literals-only groups close together are the sign of data
            // that barely compresses; only they are watched for, so the
            // groups with many back-references pay nothing for it.
            std::size_t zeros_near = 0;
            std::size_t last_zero = at.n - kZerosNear;
            do {
                const unsigned group = *at.p++;
                if (group == 0) {
                    std::memcpy(base + at.n, at.p, 8);
                    zeros_near = at.n - last_zero < kZerosNear ? zeros_near + 1 : 0;
                    last_zero = at.n;
                    at.n += 8;
                    at.p += 8;
                    if (zeros_near == kZerosToSparse) {
                        sum = kEnterSparse - 1;
                        break;
                    }
                } else if (group == 0xFF) {
                    going = reference_group<NearStart>(at, base, last);
                } else {
                    const std::int8_t* const kinds = kTables.kind[group];
                    going = mixed_token<NearStart>(at, base, kinds, 0, last) &&
                            mixed_token<NearStart>(at, base, kinds, 1, last) &&
                            mixed_token<NearStart>(at, base, kinds, 2, last) &&
                            mixed_token<NearStart>(at, base, kinds, 3, last) &&
                            mixed_token<NearStart>(at, base, kinds, 4, last) &&
                            mixed_token<NearStart>(at, base, kinds, 5, last) &&
                            mixed_token<NearStart>(at, base, kinds, 6, last) &&
                            mixed_token<NearStart>(at, base, kinds, 7, last);
                }
            } while (going && room_for_group());
        }
        sparse = sum < kEnterSparse;
    }
    density = sum;
    in = at.p;
    produced = at.n;
    return going;
}

// --- Token streams in pieces ------------------------------------------------

// Where decoding stands in the token stream, kept from one piece of input
// or output to the next.
struct Tokens {
    unsigned control = 0;
    unsigned mask = 0;  // the next token's bit in `control`; 0 before a control byte
    Repetition last;
    unsigned density = 0;  // of back-references in recent groups, see decode_groups
};

// Input to decode: [p, end). `stop`: a point at or after which decoding
// hands back at the next control byte (`end` for none). `final`: nothing
// follows `end`, so a token cut by it ends decoding; otherwise decoding
// stops in front of such a token, and in front of a control byte with fewer
// bytes after it than the whole-group path reads, for the caller to join
// them to what comes next.
struct Input {
    const std::uint8_t* p;
    const std::uint8_t* end;
    const std::uint8_t* stop;
    bool final;
};

// Output: `n` bytes produced at `base`; writes stay below `room`; decoding
// ends when `n` reaches `limit` (the declared size), which may lie beyond
// `room`. Distances that reach before `base` read base[0], so `n` is the
// whole output until it outgrows every distance.
struct Output {
    std::uint8_t* base;
    std::size_t n;
    std::size_t room;
    std::size_t limit;
};

enum class Stop {
    kInput,   // needs what follows the input
    kRoom,    // needs more room for output
    kSwitch,  // reached the input's `stop`
    kOver,    // decoding has ended
};

// The most output the bytes a piece leaves for the next can give: fewer
// than kGroupInput bytes, so fewer than 16 back-references.
constexpr std::size_t kTailOutput = 16 * kMaxLength;

// Whether the whole tokens of [p, end), from a control byte on, include an
// end marker.
bool holds_end_marker(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    // An end marker has a zero byte; most stretches have none.
    if (std::memchr(p, 0, static_cast<std::size_t>(end - p)) == nullptr)
        return false;
    while (p != end) {
        const unsigned control = *p++;
        if (control == 0) {
            p += std::min<std::size_t>(8, static_cast<std::size_t>(end - p));
            continue;
        }
        for (unsigned mask = 0x80; mask != 0 && p != end; mask >>= 1) {
            if ((control & mask) == 0) {
                ++p;
            } else {
                if (end - p < 2)
                    return false;
                if (p[0] == 0 && p[1] < 16)
                    return true;
                p += 2;
            }
        }
    }
    return false;
}

// Decodes until one of the stops above: whole groups where both sides have
// room, token by token near either end.
Stop decode(Tokens& t, Input& in, Output& out) noexcept {
    // Everything in locals: the output's bytes could alias any of the
    // structures' fields, which would be reloaded after every byte written.
    const std::uint8_t* p = in.p;
    const std::uint8_t* const end = in.end;
    const std::uint8_t* const switch_at = in.stop;
    const bool final = in.final;
    std::uint8_t* const base = out.base;
    std::size_t n = out.n;
    const std::size_t limit = out.limit;
    unsigned control = t.control;
    unsigned mask = t.mask;
    // Writes of a group may run to 24 bytes past its last token, but must
    // not let the output pass `limit`.
    const std::size_t group_room = std::min(out.room, limit);
    // Room for a whole token before it is read, unless `limit` comes first:
    // it cuts a back-reference's copy. A token starts below `token_stop`.
    const bool room_suffices = limit <= out.room;
    const std::size_t token_stop = room_suffices            ? limit
                                   : out.room >= kMaxLength ? out.room - kMaxLength + 1
                                                            : 0;
    Stop stop;
    for (;;) {
        if (n >= limit) {
            stop = Stop::kOver;
            break;
        }
        if (mask == 0) {
            const auto left = static_cast<std::size_t>(end - p);
            if (left == 0) {
                stop = final ? Stop::kOver : Stop::kInput;
                break;
            }
            if (p >= switch_at) {
                stop = Stop::kSwitch;
                break;
            }
            // Too few bytes for the whole-group path: they wait for what
            // follows, unless a token among them may end decoding, which the
            // caller must learn now rather than after more input.
            if (left < kGroupInput && !final && n != 0 && limit - n > kTailOutput &&
                !holds_end_marker(p, end)) {
                stop = Stop::kInput;
                break;
            }
            if (n >= 16 && left >= kGroupInput) {
                if (group_room >= n + kGroupOutput) {
                    const bool going = n < kMaxDistance + 16
                                           ? decode_groups<true>(p, end, switch_at, base, n,
                                                                 group_room, t.last, t.density)
                                           : decode_groups<false>(p, end, switch_at, base, n,
                                                                  group_room, t.last, t.density);
                    if (!going) {
                        stop = Stop::kOver;
                        break;
                    }
                    continue;
                }
                // More room lets whole groups go on rather than token by token.
                if (!room_suffices) {
                    stop = Stop::kRoom;
                    break;
                }
            }
            if (n >= token_stop) {
                stop = Stop::kRoom;
                break;
            }
            control = *p++;
            mask = 0x80;
        } else if (n >= token_stop) {
            stop = Stop::kRoom;
            break;
        }

        if ((control & mask) != 0) {
            if (end - p < 2) {
                stop = final ? Stop::kOver : Stop::kInput;
                break;
            }
            const std::size_t offset = p[0] | (static_cast<std::size_t>(p[1] >> 4) << 8);
            const std::size_t length = static_cast<std::size_t>(p[1] & 0x0F) + 2;
            p += 2;
            // An end marker, or nothing produced yet to copy from.
            if (offset == 0 || n == 0) {
                stop = Stop::kOver;
                break;
            }
            const std::size_t count = std::min(length, limit - n);
            if (offset <= n) {
                for (std::size_t i = 0; i < count; ++i)
                    base[n + i] = base[n + i - offset];
                n += count;
            } else {
                n = copy_rare(base, n, offset, count).produced;
            }
        } else {
            if (p == end) {
                stop = final ? Stop::kOver : Stop::kInput;
                break;
            }
            base[n++] = *p++;
        }
        mask >>= 1;
    }
    t.control = control;
    t.mask = mask;
    in.p = p;
    out.n = n;
    return stop;
}

// Output decoded on the stack before any is allocated.
constexpr std::size_t kFirstBytes = 512;
// Output made room for at a time once storage is reserved: zero-filled in
// steps that stay in the cache until decoding overwrites them.
constexpr std::size_t kGrowth = 64 * 1024;

}  // namespace

void decompress_lrs_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    if (input.size() < 4) {
        out.assign(input.begin(), input.end());
        return;
    }
    const std::uint32_t output_size = detail::load_u32_le(input.data());
    const std::uint8_t* const end = input.data() + input.size();
    const std::size_t stream_size = input.size() - 4;

    // Every token takes at least one input byte and gives at most 8.5 output
    // bytes, so the stream cannot fill more than this, whatever the declared
    // size claims.
    const std::size_t expandable = stream_size / 2 * kMaxLength + kMaxLength;
    const std::size_t limit = std::min<std::size_t>(output_size, expandable);

    Tokens tokens;
    Input in{input.data() + 4, end, end, true};
    Output to{nullptr, 0, 0, limit};
    if (out.capacity() < limit) {
        // The first bytes are decoded on the stack, so a stream that stops
        // early costs one allocation of what it produced. Past them the
        // output moves into storage reserved once.
        std::array<std::uint8_t, kFirstBytes> first;
        to.base = first.data();
        to.room = std::min(limit, kFirstBytes);
        if (decode(tokens, in, to) != Stop::kRoom) {
            out.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(to.n));
            return;
        }
        out.clear();
        out.reserve(limit);
        out.resize(std::min(limit, to.n + kGrowth));
        std::memcpy(out.data(), first.data(), to.n);
    } else {
        // Bytes the vector holds already are overwritten, not cleared.
        out.resize(std::min(limit, std::max(out.size(), kGrowth)));
    }
    // Storage is zero-filled only as far as decoding reaches: a declared
    // size far beyond what the stream gives costs nothing until reached.
    for (;;) {
        to.base = out.data();
        to.room = out.size();
        if (decode(tokens, in, to) != Stop::kRoom)
            break;
        out.resize(std::min(limit, to.room + kGrowth));
    }
    out.resize(to.n);
}

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    decompress_lrs_into(input, out);
    return out;
}

// --- Streaming --------------------------------------------------------------

// The output goes into one buffer: the window of recent output that
// back-references read, then the bytes handed out by the latest call. When
// it fills, the window slides to its start. Input is read where the caller
// keeps it; only the few bytes at the end of a piece that a token or the
// whole-group path needs together with the next piece are copied, into
// `carry`, and joined there to the first bytes of the next piece.
struct LrsDecoder::State {
    // More than any distance, so none reaches before the window's start once
    // it has slid, and enough that decoding right after a slide needs no
    // check for that.
    static constexpr std::size_t kWindow = kMaxDistance + 1 + 64;
    static constexpr std::size_t kBuffer = kWindow + 64 * 1024 + kGroupOutput;
    // Bytes left at the end of a piece are fewer than kGroupInput; joined to
    // at least as many of the next piece, the whole-group path can run from
    // any of them.
    static constexpr std::size_t kCarry = 2 * kGroupInput + 2;

    Tokens tokens;
    std::size_t n = 0;           // output in `buffer`
    std::uint64_t origin = 0;    // output before buffer[0]
    std::uint64_t declared = 0;  // the declared size, once known
    std::array<std::uint8_t, 4> header{};
    std::size_t header_size = 0;

    // The piece being read, from `piece_at`.
    const std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    std::size_t piece_at = 0;

    // Reading `carry[carry_at, carry_size)`: bytes left from before, then
    // from `carry_join` on a copy of the piece from `carry_piece_at`. With
    // the piece all copied, `carry_join` is `carry_size`.
    bool in_carry = false;
    std::size_t carry_at = 0;
    std::size_t carry_size = 0;
    std::size_t carry_join = 0;
    std::size_t carry_piece_at = 0;

    bool needs_input = true;  // everything fed is used up
    bool finished = false;
    bool over = false;
    std::array<std::uint8_t, kCarry> carry;
    std::array<std::uint8_t, kBuffer> buffer;

    // Moves what is left of the carry to its start, then joins the rest of
    // the piece to it: all of it if it fits, else enough to decode from
    // every byte left.
    void join() {
        const std::size_t left = carry_size - carry_at;
        std::memmove(carry.data(), carry.data() + carry_at, left);
        const std::size_t take = std::min(piece_size - piece_at, kCarry - left);
        std::memcpy(carry.data() + left, piece + piece_at, take);
        carry_at = 0;
        carry_size = left + take;
        carry_piece_at = piece_at;
        piece_at += take;
        carry_join = piece_at == piece_size ? carry_size : left;
        in_carry = true;
    }
};

LrsDecoder::LrsDecoder() : state_(new State) {}
LrsDecoder::LrsDecoder(LrsDecoder&&) noexcept = default;
LrsDecoder& LrsDecoder::operator=(LrsDecoder&&) noexcept = default;
LrsDecoder::~LrsDecoder() = default;

void LrsDecoder::feed(std::span<const std::uint8_t> input) {
    State& s = *state_;
    if (s.over)
        return;
    if (s.finished)
        throw std::logic_error("LrsDecoder::feed after finish");
    if (!s.needs_input)
        throw std::logic_error("LrsDecoder::feed before the input fed earlier was used up");
    if (s.header_size < 4) {
        const std::size_t take = std::min(input.size(), 4 - s.header_size);
        std::memcpy(s.header.data() + s.header_size, input.data(), take);
        s.header_size += take;
        input = input.subspan(take);
        if (s.header_size < 4)
            return;
        s.declared = detail::load_u32_le(s.header.data());
        if (s.declared == 0) {
            s.over = true;
            return;
        }
    }
    if (input.empty())
        return;
    s.piece = input.data();
    s.piece_size = input.size();
    s.piece_at = 0;
    s.needs_input = false;
    if (s.in_carry)
        s.join();
}

void LrsDecoder::finish() {
    state_->finished = true;
}

std::span<const std::uint8_t> LrsDecoder::next() {
    State& s = *state_;
    if (s.over)
        return {};
    if (s.header_size < 4) {
        if (!s.finished)
            return {};
        // Too short to hold a declared size: handed back unchanged.
        s.over = true;
        std::memcpy(s.buffer.data(), s.header.data(), s.header_size);
        s.origin = s.header_size;
        return {s.buffer.data(), s.header_size};
    }
    if (s.needs_input && !s.finished)
        return {};

    if (s.buffer.size() - s.n < kGroupOutput) {
        const std::size_t shift = s.n - State::kWindow;
        std::memmove(s.buffer.data(), s.buffer.data() + shift, State::kWindow);
        s.origin += shift;
        s.n = State::kWindow;
        s.tokens.last = {};  // it locates output by where it stood in the buffer
    }
    const std::size_t start = s.n;
    Output out{s.buffer.data(), s.n, s.buffer.size(),
               static_cast<std::size_t>(s.declared - s.origin)};
    for (;;) {
        Stop stop;
        if (s.in_carry) {
            const std::uint8_t* const carry = s.carry.data();
            const bool all_copied = s.piece_at == s.piece_size;
            Input in{carry + s.carry_at, carry + s.carry_size, carry + s.carry_join,
                     all_copied && s.finished};
            stop = decode(s.tokens, in, out);
            s.carry_at = static_cast<std::size_t>(in.p - carry);
            if (stop == Stop::kSwitch) {
                // Past the bytes left from before: the piece itself from here.
                s.piece_at = s.carry_piece_at + (s.carry_at - s.carry_join);
                s.in_carry = false;
                s.carry_at = s.carry_size = 0;
                continue;
            }
            if (stop == Stop::kInput && !all_copied) {
                s.join();
                continue;
            }
        } else {
            const std::uint8_t* const begin = s.piece == nullptr ? nullptr : s.piece + s.piece_at;
            const std::uint8_t* const end = s.piece == nullptr ? nullptr : s.piece + s.piece_size;
            Input in{begin, end, end, s.finished};
            stop = decode(s.tokens, in, out);
            s.piece_at = s.piece == nullptr ? 0 : static_cast<std::size_t>(in.p - s.piece);
            if (stop == Stop::kInput) {
                // The few bytes left wait in the carry for the next piece.
                const std::size_t left = s.piece_size - s.piece_at;
                if (left != 0) {
                    std::memcpy(s.carry.data(), s.piece + s.piece_at, left);
                    s.carry_at = 0;
                    s.carry_size = s.carry_join = left;
                    s.in_carry = true;
                    s.piece_at = s.piece_size;
                }
            }
        }
        if (stop == Stop::kOver)
            s.over = true;
        else if (stop == Stop::kInput)
            s.needs_input = true;
        break;
    }
    s.n = out.n;
    return {s.buffer.data() + start, s.n - start};
}

bool LrsDecoder::done() const noexcept {
    return state_->over;
}

std::optional<std::uint32_t> LrsDecoder::declared_size() const noexcept {
    if (state_->header_size < 4)
        return std::nullopt;
    return static_cast<std::uint32_t>(state_->declared);
}

std::uint64_t LrsDecoder::produced() const noexcept {
    return state_->origin + state_->n;
}

}  // namespace quarnel_dat::utils
