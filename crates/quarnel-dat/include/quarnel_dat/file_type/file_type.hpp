#pragma once

// Archive kinds and the record kind of a file, classified from its id.

#include <array>
#include <cstdint>
#include <string_view>

namespace quarnel_dat {

/// The kind of an archive, derived from its header.
enum class DatKind : std::uint8_t {
    Portal = 0,
    Cell = 1,
    Local = 2,
    Unknown = 3,
};

// Every record kind, in declaration order: its variant name and its value.
// The enumeration and DAT_FILE_TYPES below are both expanded from this one
// list, so they cannot disagree; the macro is undefined right after them.
#define QUARNEL_DAT_FILE_TYPE_LIST(X) \
    X(Model, 0x01)                    \
    X(SetupModel, 0x02)               \
    X(Animation, 0x03)                \
    X(Palette, 0x04)                  \
    X(SurfaceTexture, 0x05)           \
    X(Texture, 0x06)                  \
    X(Surface, 0x08)                  \
    X(MotionTable, 0x09)              \
    X(Audio, 0x0A)                    \
    X(EnvCell, 0x0D)                  \
    X(Table, 0x0E)                    \
    X(PaletteSet, 0x0F)               \
    X(Clothing, 0x10)                 \
    X(DegradeInfo, 0x11)              \
    X(Scene, 0x12)                    \
    X(Region, 0x13)                   \
    X(Keymap, 0x14)                   \
    X(RenderTexture, 0x15)            \
    X(RenderMaterial, 0x16)           \
    X(MaterialModifier, 0x17)         \
    X(MaterialInstance, 0x18)         \
    X(RenderMesh, 0x19)               \
    X(SoundTable, 0x20)               \
    X(Layout, 0x21)                   \
    X(EnumMapper, 0x22)               \
    X(StringTable, 0x23)              \
    X(StringTableString, 0x24)        \
    X(DataIDMapper, 0x25)             \
    X(ActionMap, 0x26)                \
    X(DualDataIDMapper, 0x27)         \
    X(CombatManeuverTable, 0x30)      \
    X(LanguageString, 0x31)           \
    X(ParticleEmitter, 0x32)          \
    X(PhysicsScript, 0x33)            \
    X(PhysicsScriptTable, 0x34)       \
    X(MutateFilter, 0x38)             \
    X(MasterProperty, 0x39)           \
    X(Font, 0x40)                     \
    X(StringState, 0x41)              \
    X(BSPNodeType, 0x42)              \
    X(DatabaseProperties, 0x78)       \
    X(Custom, 0xFFFFFF00)             \
    X(MotionKinematics, 0xFFFFFF01)   \
    X(Landblock, 0xFE)                \
    X(LandblockInfo, 0xFF)            \
    X(IndoorCell, 0xFD)               \
    X(Iteration, 0xFE01)              \
    X(Unknown, 0x00)

/// The record kind of a file. For portal records the value equals the top
/// byte of their ids.
enum class DatFileType : std::uint32_t {
#define QUARNEL_DAT_FILE_TYPE_ENUMERATOR(name, value) name = value,
    QUARNEL_DAT_FILE_TYPE_LIST(QUARNEL_DAT_FILE_TYPE_ENUMERATOR)
#undef QUARNEL_DAT_FILE_TYPE_ENUMERATOR
};

/// One variant of `DatFileType`: the variant, its numeric value and its name
/// as written in the enumeration (the form structural output uses).
struct DatFileTypeRow {
    DatFileType type;
    std::uint32_t value;
    std::string_view name;
};

/// Every variant of `DatFileType`, once each, in declaration order, for tools
/// that list the record kinds or look one up by name (names are distinct and
/// compared case-sensitively; values are distinct too):
///
///     for (const quarnel_dat::DatFileTypeRow& row : quarnel_dat::DAT_FILE_TYPES)
///         if (row.name == wanted) return row.type;
inline constexpr std::array DAT_FILE_TYPES{
#define QUARNEL_DAT_FILE_TYPE_ROW(name, value) DatFileTypeRow{DatFileType::name, value, #name},
    QUARNEL_DAT_FILE_TYPE_LIST(QUARNEL_DAT_FILE_TYPE_ROW)
#undef QUARNEL_DAT_FILE_TYPE_ROW
};

#undef QUARNEL_DAT_FILE_TYPE_LIST

/// The record kind of a portal-archive id's top byte.
DatFileType classify_portal_prefix(std::uint8_t top_byte) noexcept;

/// The record kind of `id` found in an archive of kind `kind`.
DatFileType from_id_in_dat(std::uint32_t id, DatKind kind) noexcept;

/// The best guess for `id` when the archive's kind is not known.
DatFileType from_id(std::uint32_t id) noexcept;

/// Variant names, as used by structural forms ("DualDataIDMapper", "Portal");
/// for a `DatFileType` the name its row in `DAT_FILE_TYPES` gives. Empty for a
/// value that is no variant, so callers can show the number instead.
std::string_view variant_name(DatFileType type) noexcept;
std::string_view variant_name(DatKind kind) noexcept;

}  // namespace quarnel_dat
