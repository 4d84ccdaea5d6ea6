#pragma once

// Archive kinds and the record kind of a file, classified from its id.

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

/// The record kind of a file. For portal records the value equals the top
/// byte of their ids.
enum class DatFileType : std::uint32_t {
    Model = 0x01,
    SetupModel = 0x02,
    Animation = 0x03,
    Palette = 0x04,
    SurfaceTexture = 0x05,
    Texture = 0x06,
    Surface = 0x08,
    MotionTable = 0x09,
    Audio = 0x0A,
    EnvCell = 0x0D,
    Table = 0x0E,
    PaletteSet = 0x0F,
    Clothing = 0x10,
    DegradeInfo = 0x11,
    Scene = 0x12,
    Region = 0x13,
    Keymap = 0x14,
    RenderTexture = 0x15,
    RenderMaterial = 0x16,
    MaterialModifier = 0x17,
    MaterialInstance = 0x18,
    RenderMesh = 0x19,
    SoundTable = 0x20,
    Layout = 0x21,
    EnumMapper = 0x22,
    StringTable = 0x23,
    StringTableString = 0x24,
    DataIDMapper = 0x25,
    ActionMap = 0x26,
    DualDataIDMapper = 0x27,
    CombatManeuverTable = 0x30,
    LanguageString = 0x31,
    ParticleEmitter = 0x32,
    PhysicsScript = 0x33,
    PhysicsScriptTable = 0x34,
    MutateFilter = 0x38,
    MasterProperty = 0x39,
    Font = 0x40,
    StringState = 0x41,
    BSPNodeType = 0x42,
    DatabaseProperties = 0x78,
    Custom = 0xFFFFFF00,
    MotionKinematics = 0xFFFFFF01,
    Landblock = 0xFE,
    LandblockInfo = 0xFF,
    IndoorCell = 0xFD,
    Iteration = 0xFE01,
    Unknown = 0x00,
};

/// The record kind of a portal-archive id's top byte.
DatFileType classify_portal_prefix(std::uint8_t top_byte) noexcept;

/// The record kind of `id` found in an archive of kind `kind`.
DatFileType from_id_in_dat(std::uint32_t id, DatKind kind) noexcept;

/// The best guess for `id` when the archive's kind is not known.
DatFileType from_id(std::uint32_t id) noexcept;

/// Variant names, as used by structural forms ("DualDataIDMapper", "Portal").
/// Empty for a value that is no variant, so callers can show the number instead.
std::string_view variant_name(DatFileType type) noexcept;
std::string_view variant_name(DatKind kind) noexcept;

}  // namespace quarnel_dat
