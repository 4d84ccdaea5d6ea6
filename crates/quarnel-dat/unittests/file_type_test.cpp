// Classifying file ids into record kinds, with and without the archive kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <quarnel_dat/file_type/file_type.hpp>

namespace {

using quarnel_dat::classify_portal_prefix;
using quarnel_dat::DatFileType;
using quarnel_dat::DatKind;
using quarnel_dat::from_id;
using quarnel_dat::from_id_in_dat;
using quarnel_dat::variant_name;

constexpr DatKind kAllKinds[] = {DatKind::Portal, DatKind::Cell, DatKind::Local, DatKind::Unknown};

std::string describe(std::uint32_t id) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", id);
    return buffer;
}

// The top-byte rule written out as ranges, independently of the library's table.
DatFileType expected_prefix(std::uint32_t top) {
    struct Range {
        std::uint32_t first, last;
    };
    constexpr Range kMapped[] = {{0x01, 0x06}, {0x08, 0x0A}, {0x0D, 0x19}, {0x20, 0x27},
                                 {0x30, 0x34}, {0x38, 0x39}, {0x40, 0x42}, {0x78, 0x78}};
    if (top == 0x07)
        return DatFileType::Texture;
    for (const Range& range : kMapped) {
        if (top >= range.first && top <= range.last)
            return static_cast<DatFileType>(top);
    }
    return DatFileType::Unknown;
}

// Sweeps all 256 top bytes against the independent range model. The counter is 32-bit so that the
// loop can reach 0xFF and then stop; an 8-bit counter would wrap to 0 and never end.
TEST(ClassifyPortalPrefix, EveryTopByte) {
    for (std::uint32_t top = 0; top <= 0xFF; ++top) {
        EXPECT_EQ(classify_portal_prefix(static_cast<std::uint8_t>(top)), expected_prefix(top))
            << "top byte " << top;
    }
    // The cell kinds carry top-byte-like values but are never produced from a prefix.
    EXPECT_EQ(classify_portal_prefix(0xFD), DatFileType::Unknown);
    // 0xFD, 0xFE and 0xFF are the values of IndoorCell, Landblock and LandblockInfo in the type
    // table, yet prefix classification still returns Unknown for them.
    EXPECT_EQ(classify_portal_prefix(0xFE), DatFileType::Unknown);
    EXPECT_EQ(classify_portal_prefix(0xFF), DatFileType::Unknown);
}

// Under Portal and Local only the top byte counts. Under Cell only the low 16 bits count: 0xFFFF
// gives Landblock, 0xFFFE gives LandblockInfo, 0 gives Unknown and anything else gives IndoorCell.
// The id 0xFFFF0001 is Iteration under every kind. Under Unknown the rows match from_id:
// 0x0600FFFF is Landblock, 0x06000001 is Texture, and 0xAB120005 is IndoorCell because 0xAB maps
// to nothing.
TEST(FromIdInDat, Cases) {
    struct Case {
        std::uint32_t id;
        DatKind kind;
        DatFileType expected;
    };
    const Case cases[] = {
        {0x27000005, DatKind::Portal, DatFileType::DualDataIDMapper},
        {0x27000005, DatKind::Local, DatFileType::DualDataIDMapper},
        {0x27000005, DatKind::Cell, DatFileType::IndoorCell},
        {0x0700ABCD, DatKind::Portal, DatFileType::Texture},
        {0x06000001, DatKind::Portal, DatFileType::Texture},
        {0xFF000000, DatKind::Portal, DatFileType::Unknown},
        {0x0E00FFFF, DatKind::Portal, DatFileType::Table},  // suffixes mean nothing here
        {0x78000000, DatKind::Local, DatFileType::DatabaseProperties},
        {0x00000000, DatKind::Portal, DatFileType::Unknown},
        {0xFFFF0001, DatKind::Portal, DatFileType::Iteration},
        {0xFFFF0001, DatKind::Cell, DatFileType::Iteration},
        {0xFFFF0001, DatKind::Local, DatFileType::Iteration},
        {0xFFFF0001, DatKind::Unknown, DatFileType::Iteration},
        {0x1234FFFF, DatKind::Cell, DatFileType::Landblock},
        {0x1234FFFE, DatKind::Cell, DatFileType::LandblockInfo},
        {0x12340000, DatKind::Cell, DatFileType::Unknown},
        {0x12340100, DatKind::Cell, DatFileType::IndoorCell},
        {0x12340001, DatKind::Cell, DatFileType::IndoorCell},
        {0x1234FFFD, DatKind::Cell, DatFileType::IndoorCell},
        {0x0600FFFF, DatKind::Unknown, DatFileType::Landblock},
        {0x06000001, DatKind::Unknown, DatFileType::Texture},
        {0xAB120005, DatKind::Unknown, DatFileType::IndoorCell},
        {0xAB120000, DatKind::Unknown, DatFileType::Unknown},
    };
    // A failure names the id in hex and the archive kind, so one bad row among many is easy to
    // find.
    for (const Case& c : cases) {
        EXPECT_EQ(from_id_in_dat(c.id, c.kind), c.expected)
            << describe(c.id) << " in a " << variant_name(c.kind) << " archive";
    }
}

// Without a kind, the precedence shown by these rows is as follows. 0xFFFF0001 is Iteration. A low
// half of 0xFFFF or 0xFFFE decides next, then a mapped top byte. Last, a nonzero low half guesses
// IndoorCell: for example 0xFFFF0002 has unmapped top byte 0xFF and low half 2, so it becomes
// IndoorCell.
TEST(FromId, Cases) {
    struct Case {
        std::uint32_t id;
        DatFileType expected;
    };
    const Case cases[] = {
        {0x0600FFFF, DatFileType::Landblock},  // the suffix beats the top byte
        {0x0600FFFE, DatFileType::LandblockInfo},    {0x06000001, DatFileType::Texture},
        {0x27000000, DatFileType::DualDataIDMapper},  // the top byte beats the cell guess
        {0xAB120005, DatFileType::IndoorCell},       {0xAB12FFFD, DatFileType::IndoorCell},
        {0xAB120000, DatFileType::Unknown},          {0x00000000, DatFileType::Unknown},
        {0xFFFF0001, DatFileType::Iteration},        {0xFFFF0002, DatFileType::IndoorCell},
        {0xFFFFFFFF, DatFileType::Landblock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(from_id(c.id), c.expected) << describe(c.id);
}

// Ids covering every top byte, the special low halves and a spread of other
// bits, in both halves.
std::vector<std::uint32_t> sample_ids() {
    // Low halves: zero and small values, the 0x7FFF/0x8000 sign boundary, and 0xFFFC to 0xFFFF,
    // which covers the cell suffixes and their neighbours.
    const std::uint32_t lows[] = {0x0000, 0x0001, 0x0002, 0x0100, 0x7FFF, 0x8000,
                                  0xABCD, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF};
    const std::uint32_t mids[] = {0x00, 0x01, 0x5A, 0x80, 0xFE, 0xFF};
    std::vector<std::uint32_t> ids;
    // 256 top bytes × 6 middle bytes × 11 low halves gives 16,896 structured ids before the random
    // spread.
    for (std::uint32_t top = 0; top <= 0xFF; ++top) {
        for (std::uint32_t mid : mids) {
            for (std::uint32_t low : lows)
                ids.push_back(top << 24 | mid << 16 | low);
        }
    }
    // A pseudo-random spread across the whole space.
    std::uint32_t x = 0x9E3779B9;
    // This is an xorshift step with shifts 13, 17 and 5, starting from a fixed nonzero seed. The
    // sequence is the same on every run, so failures reproduce, and a nonzero state never falls to
    // zero.
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ids.push_back(x);
    }
    // The one Iteration id is appended explicitly, because neither the grid nor the spread is sure
    // to produce it.
    ids.push_back(0xFFFF0001);
    return ids;
}

TEST(FromIdInDat, UnknownKindEqualsFromId) {
    // ASSERT rather than EXPECT stops at the first mismatch, instead of reporting one failure per
    // id over roughly 117,000 ids.
    for (std::uint32_t id : sample_ids()) {
        ASSERT_EQ(from_id_in_dat(id, DatKind::Unknown), from_id(id)) << describe(id);
    }
}

TEST(FromIdInDat, KindRulesOverSample) {
    for (std::uint32_t id : sample_ids()) {
        // Skipped because Iteration overrides the per-kind rules, as the Cases table shows; the
        // checks below would otherwise fail for it.
        if (id == 0xFFFF0001)
            continue;
        // The shift by 24 isolates the top byte, which is the only input Portal and Local
        // classification uses.
        const auto prefix = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
        ASSERT_EQ(from_id_in_dat(id, DatKind::Portal), prefix) << describe(id);
        ASSERT_EQ(from_id_in_dat(id, DatKind::Local), prefix) << describe(id);
        // Cell ids depend on the low half alone.
        ASSERT_EQ(from_id_in_dat(id, DatKind::Cell), from_id_in_dat(id & 0xFFFF, DatKind::Cell))
            << describe(id);
        // Cell archives hold no portal records, so the parity check finds none there.
        ASSERT_NE(from_id_in_dat(id, DatKind::Cell), DatFileType::DualDataIDMapper) << describe(id);
    }
}

// Custom and MotionKinematics have values above any top byte, so classification can reach them
// only through a bug. The check runs both without a kind and under each of the four kinds.
TEST(FromIdInDat, NeverProducesCustomOrMotionKinematics) {
    for (std::uint32_t id : sample_ids()) {
        EXPECT_NE(from_id(id), DatFileType::Custom);
        EXPECT_NE(from_id(id), DatFileType::MotionKinematics);
        for (DatKind kind : kAllKinds) {
            const auto type = from_id_in_dat(id, kind);
            ASSERT_NE(type, DatFileType::Custom);
            ASSERT_NE(type, DatFileType::MotionKinematics);
        }
    }
}

// The public table against the record kinds as documented, in declaration
// order: a tool that lists them or looks one up by name relies on it.
TEST(DatFileTypes, TableListsEveryVariantOnceInDeclarationOrder) {
    struct Expected {
        std::string_view name;
        std::uint32_t value;
    };
    constexpr Expected kDocumented[] = {
        {"Model", 0x01},
        {"SetupModel", 0x02},
        {"Animation", 0x03},
        {"Palette", 0x04},
        {"SurfaceTexture", 0x05},
        {"Texture", 0x06},
        {"Surface", 0x08},
        {"MotionTable", 0x09},
        {"Audio", 0x0A},
        {"EnvCell", 0x0D},
        {"Table", 0x0E},
        {"PaletteSet", 0x0F},
        {"Clothing", 0x10},
        {"DegradeInfo", 0x11},
        {"Scene", 0x12},
        {"Region", 0x13},
        {"Keymap", 0x14},
        {"RenderTexture", 0x15},
        {"RenderMaterial", 0x16},
        {"MaterialModifier", 0x17},
        {"MaterialInstance", 0x18},
        {"RenderMesh", 0x19},
        {"SoundTable", 0x20},
        {"Layout", 0x21},
        {"EnumMapper", 0x22},
        {"StringTable", 0x23},
        {"StringTableString", 0x24},
        {"DataIDMapper", 0x25},
        {"ActionMap", 0x26},
        {"DualDataIDMapper", 0x27},
        {"CombatManeuverTable", 0x30},
        {"LanguageString", 0x31},
        {"ParticleEmitter", 0x32},
        {"PhysicsScript", 0x33},
        {"PhysicsScriptTable", 0x34},
        {"MutateFilter", 0x38},
        {"MasterProperty", 0x39},
        {"Font", 0x40},
        {"StringState", 0x41},
        {"BSPNodeType", 0x42},
        {"DatabaseProperties", 0x78},
        {"Custom", 0xFFFFFF00},
        {"MotionKinematics", 0xFFFFFF01},
        {"Landblock", 0xFE},
        {"LandblockInfo", 0xFF},
        {"IndoorCell", 0xFD},
        {"Iteration", 0xFE01},
        {"Unknown", 0x00},
    };
    // This check happens at compile time, so adding or removing a table row without updating the
    // documented list fails the build rather than the test.
    static_assert(quarnel_dat::DAT_FILE_TYPES.size() == std::size(kDocumented));
    for (std::size_t i = 0; i < std::size(kDocumented); ++i) {
        const quarnel_dat::DatFileTypeRow& row = quarnel_dat::DAT_FILE_TYPES[i];
        EXPECT_EQ(row.name, kDocumented[i].name) << "row " << i;
        EXPECT_EQ(row.value, kDocumented[i].value) << row.name;
        // The enumerator's value equals the row's value. This is what lets expected_prefix turn a
        // top byte straight into a DatFileType with a cast.
        EXPECT_EQ(static_cast<std::uint32_t>(row.type), row.value) << row.name;
        // The name function reads the same table.
        EXPECT_EQ(variant_name(row.type), row.name);
    }
    // 39 is 0x27, DualDataIDMapper's top byte; the cast in expected_prefix depends on this
    // equality.
    EXPECT_EQ(static_cast<std::uint32_t>(DatFileType::DualDataIDMapper), 39u);
}

TEST(VariantName, NamesAndNonVariants) {
    EXPECT_EQ(variant_name(DatFileType::DualDataIDMapper), "DualDataIDMapper");
    EXPECT_EQ(variant_name(DatFileType::BSPNodeType), "BSPNodeType");
    EXPECT_EQ(variant_name(DatFileType::Iteration), "Iteration");
    // 0x07 classifies as Texture but has no row of its own, so it has no name and yields an empty
    // string.
    EXPECT_EQ(variant_name(static_cast<DatFileType>(0x07)), "");  // a value, not a variant
    EXPECT_EQ(variant_name(DatKind::Portal), "Portal");
    EXPECT_EQ(variant_name(DatKind::Cell), "Cell");
    EXPECT_EQ(variant_name(DatKind::Local), "Local");
    EXPECT_EQ(variant_name(DatKind::Unknown), "Unknown");
}

}  // namespace
