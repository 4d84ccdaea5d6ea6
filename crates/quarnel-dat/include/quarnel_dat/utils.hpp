#pragma once

// The reader's helpers in one include, for callers that use it: the
// positioned exact read (file.hpp), payload decompression, compressed
// integers, and locating portal.dat. Each has a header of its own.

#include "quarnel_dat/compressed_int.hpp"
#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/portal_dat_path.hpp"
