#pragma once

// Everything the library offers, in one include.

#include "quarnel_dat/compressed_int.hpp"
#include "quarnel_dat/cursor.hpp"
#include "quarnel_dat/database.hpp"
#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/file_id.hpp"
#include "quarnel_dat/file_table.hpp"
#include "quarnel_dat/file_type/dual_did_mapper.hpp"
#include "quarnel_dat/file_type/file_type.hpp"
#include "quarnel_dat/portal_dat_path.hpp"
#include "quarnel_dat/records.hpp"
#include "quarnel_dat/result.hpp"
#include "quarnel_dat/text.hpp"
#include "quarnel_dat/utils.hpp"
#include "quarnel_dat/version.hpp"
