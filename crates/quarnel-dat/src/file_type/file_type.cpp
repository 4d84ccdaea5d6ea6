#include "quarnel_dat/file_type/file_type.hpp"

#include <array>

namespace quarnel_dat {

namespace {

// Top byte to record kind for portal and local archives. Built once at
// compile time so classifying a whole directory is a table lookup per id.
constexpr std::array<DatFileType, 256> make_prefix_table() {
    std::array<DatFileType, 256> table{};
    for (auto& entry : table)
        entry = DatFileType::Unknown;
    constexpr DatFileType kinds[] = {
        DatFileType::Model,
        DatFileType::SetupModel,
        DatFileType::Animation,
        DatFileType::Palette,
        DatFileType::SurfaceTexture,
        DatFileType::Texture,
        DatFileType::Surface,
        DatFileType::MotionTable,
        DatFileType::Audio,
        DatFileType::EnvCell,
        DatFileType::Table,
        DatFileType::PaletteSet,
        DatFileType::Clothing,
        DatFileType::DegradeInfo,
        DatFileType::Scene,
        DatFileType::Region,
        DatFileType::Keymap,
        DatFileType::RenderTexture,
        DatFileType::RenderMaterial,
        DatFileType::MaterialModifier,
        DatFileType::MaterialInstance,
        DatFileType::RenderMesh,
        DatFileType::SoundTable,
        DatFileType::Layout,
        DatFileType::EnumMapper,
        DatFileType::StringTable,
        DatFileType::StringTableString,
        DatFileType::DataIDMapper,
        DatFileType::ActionMap,
        DatFileType::DualDataIDMapper,
        DatFileType::CombatManeuverTable,
        DatFileType::LanguageString,
        DatFileType::ParticleEmitter,
        DatFileType::PhysicsScript,
        DatFileType::PhysicsScriptTable,
        DatFileType::MutateFilter,
        DatFileType::MasterProperty,
        DatFileType::Font,
        DatFileType::StringState,
        DatFileType::BSPNodeType,
        DatFileType::DatabaseProperties,
    };
    for (DatFileType kind : kinds)
        table[static_cast<std::uint32_t>(kind)] = kind;
    // Two texture id ranges share one record kind.
    table[0x07] = DatFileType::Texture;
    return table;
}

constexpr std::array<DatFileType, 256> kPrefixTable = make_prefix_table();

constexpr std::uint32_t kIterationId = 0xFFFF0001;

}  // namespace

DatFileType classify_portal_prefix(std::uint8_t top_byte) noexcept {
    return kPrefixTable[top_byte];
}

DatFileType from_id_in_dat(std::uint32_t id, DatKind kind) noexcept {
    if (id == kIterationId)
        return DatFileType::Iteration;
    switch (kind) {
        case DatKind::Cell:
            // Cell ids carry the landblock in the top half; only the low half
            // says what the file is.
            switch (id & 0xFFFF) {
                case 0xFFFF:
                    return DatFileType::Landblock;
                case 0xFFFE:
                    return DatFileType::LandblockInfo;
                case 0x0000:
                    return DatFileType::Unknown;
                default:
                    return DatFileType::IndoorCell;
            }
        case DatKind::Portal:
        case DatKind::Local:
            return classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
        case DatKind::Unknown:
            break;
    }
    // Unknown, and any value outside the enumeration, falls back to a guess.
    return from_id(id);
}

DatFileType from_id(std::uint32_t id) noexcept {
    if (id == kIterationId)
        return DatFileType::Iteration;
    const std::uint32_t low = id & 0xFFFF;
    if (low == 0xFFFF)
        return DatFileType::Landblock;
    if (low == 0xFFFE)
        return DatFileType::LandblockInfo;
    const DatFileType by_prefix = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
    if (by_prefix != DatFileType::Unknown)
        return by_prefix;
    return low == 0 ? DatFileType::Unknown : DatFileType::IndoorCell;
}

std::string_view variant_name(DatFileType type) noexcept {
    switch (type) {
        case DatFileType::Model:
            return "Model";
        case DatFileType::SetupModel:
            return "SetupModel";
        case DatFileType::Animation:
            return "Animation";
        case DatFileType::Palette:
            return "Palette";
        case DatFileType::SurfaceTexture:
            return "SurfaceTexture";
        case DatFileType::Texture:
            return "Texture";
        case DatFileType::Surface:
            return "Surface";
        case DatFileType::MotionTable:
            return "MotionTable";
        case DatFileType::Audio:
            return "Audio";
        case DatFileType::EnvCell:
            return "EnvCell";
        case DatFileType::Table:
            return "Table";
        case DatFileType::PaletteSet:
            return "PaletteSet";
        case DatFileType::Clothing:
            return "Clothing";
        case DatFileType::DegradeInfo:
            return "DegradeInfo";
        case DatFileType::Scene:
            return "Scene";
        case DatFileType::Region:
            return "Region";
        case DatFileType::Keymap:
            return "Keymap";
        case DatFileType::RenderTexture:
            return "RenderTexture";
        case DatFileType::RenderMaterial:
            return "RenderMaterial";
        case DatFileType::MaterialModifier:
            return "MaterialModifier";
        case DatFileType::MaterialInstance:
            return "MaterialInstance";
        case DatFileType::RenderMesh:
            return "RenderMesh";
        case DatFileType::SoundTable:
            return "SoundTable";
        case DatFileType::Layout:
            return "Layout";
        case DatFileType::EnumMapper:
            return "EnumMapper";
        case DatFileType::StringTable:
            return "StringTable";
        case DatFileType::StringTableString:
            return "StringTableString";
        case DatFileType::DataIDMapper:
            return "DataIDMapper";
        case DatFileType::ActionMap:
            return "ActionMap";
        case DatFileType::DualDataIDMapper:
            return "DualDataIDMapper";
        case DatFileType::CombatManeuverTable:
            return "CombatManeuverTable";
        case DatFileType::LanguageString:
            return "LanguageString";
        case DatFileType::ParticleEmitter:
            return "ParticleEmitter";
        case DatFileType::PhysicsScript:
            return "PhysicsScript";
        case DatFileType::PhysicsScriptTable:
            return "PhysicsScriptTable";
        case DatFileType::MutateFilter:
            return "MutateFilter";
        case DatFileType::MasterProperty:
            return "MasterProperty";
        case DatFileType::Font:
            return "Font";
        case DatFileType::StringState:
            return "StringState";
        case DatFileType::BSPNodeType:
            return "BSPNodeType";
        case DatFileType::DatabaseProperties:
            return "DatabaseProperties";
        case DatFileType::Custom:
            return "Custom";
        case DatFileType::MotionKinematics:
            return "MotionKinematics";
        case DatFileType::Landblock:
            return "Landblock";
        case DatFileType::LandblockInfo:
            return "LandblockInfo";
        case DatFileType::IndoorCell:
            return "IndoorCell";
        case DatFileType::Iteration:
            return "Iteration";
        case DatFileType::Unknown:
            return "Unknown";
    }
    return {};
}

std::string_view variant_name(DatKind kind) noexcept {
    switch (kind) {
        case DatKind::Portal:
            return "Portal";
        case DatKind::Cell:
            return "Cell";
        case DatKind::Local:
            return "Local";
        case DatKind::Unknown:
            return "Unknown";
    }
    return {};
}

}  // namespace quarnel_dat
