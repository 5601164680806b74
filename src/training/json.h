// Training canonical JSON: the one byte form behind every training identity.
// This header gathers its parts:
//  - canonical_limits.h: the 16 MiB and depth bounds, bounded identities;
//  - canonical_writer.h: CanonicalWriter, the one way records are written;
//  - json_value.h: the value tree for semantic documents of unknown shape;
//  - json_reader.h: the strict reader and the parsed canonical check;
//  - json_scan.h: byte scanners (canonical proof, grammar check);
//  - record_names.h: the name tables that records read and write.
#pragma once

#include "training/canonical_limits.h"
#include "training/canonical_writer.h"
#include "training/json_reader.h"
#include "training/json_scan.h"
#include "training/json_value.h"
#include "training/record_names.h"
