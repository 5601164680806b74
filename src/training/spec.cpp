/*
 * Validates, normalizes, serializes and reads training specs. Knob names and the authorized
 * purpose are checked by is_valid_knob_name and is_valid_authorized_purpose, which rests on a
 * small UTF-8 decoder and two Unicode class tests. normalize_spec checks the knobs before the
 * purpose and returns a copy with sorted, deduplicated knobs. spec_canonical_json and
 * spec_content_id write only that normalized copy, so specs that differ just in knob order or
 * repetition get one identity. KnobAllowance keeps the sorted list so repeated lookups are binary
 * searches, and read_spec fills a spec from JSON fields by position, in kSpecKeys order, without
 * normalizing it.
 */
#include "training/spec.h"

#include <algorithm>

#include "core/domains.h"
#include "core/hash.h"

namespace kova::training {
namespace {

// Decodes one UTF-8 scalar at `at`; false on malformed input.
bool decode_utf8(std::string_view s, std::size_t& at, char32_t& out) {
  // The caller must guarantee at < s.size(); the two loops below only call it inside that bound.
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    out = b0;
    ++at;
    return true;
  }
  // n is the number of continuation bytes; min is the smallest scalar that needs this many bytes,
  // so overlong forms are refused. For C0 80, cp comes out as 0, which is below 0x80 and fails.
  std::size_t n;
  char32_t cp;
  char32_t min;
  // Worked example: C3 A9 has b0 & 0xE0 == 0xC0, so n = 1 and cp = 0x03; after the loop cp = (0x03
  // << 6) | 0x29 = 0xE9. A stray continuation byte (10xxxxxx) or F8..FF as a lead byte falls to
  // the final else.
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // s.size() - at - 1 is the count of bytes after the lead byte. It cannot wrap because at <
  // s.size(), so a sequence cut off at the end of the text is refused before any read past it.
  if (s.size() - at - 1 < n) return false;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses values above the Unicode maximum and UTF-16 surrogates, which are not scalar values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  // Moves past the lead byte and its n continuation bytes, so the next call starts on the next
  // sequence.
  at += n + 1;
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Covers C0 controls, DEL and the C1 block. 0x85 is both control and white space, so it is refused
// anywhere in a purpose.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Works on raw bytes. Any byte at or above 0x80 fails the ranges whether char is signed or not, so
// non-ASCII names are refused.
bool is_valid_knob_name(std::string_view knob) {
  // The limit counts bytes, and with ASCII-only names that is also the character count.
  if (knob.empty() || knob.size() > kMaxKnobBytes) return false;
  if (!(knob[0] >= 'a' && knob[0] <= 'z')) return false;
  // The first byte was checked alone, so digits and '-', '.', '_' are allowed only from the second
  // byte on; "1lr" and "_x" fail.
  for (char c : knob.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool is_valid_authorized_purpose(std::string_view purpose) {
  // The length limit is in bytes, not scalars: 256 bytes may hold only 64 four-byte scalars.
  if (purpose.empty() || purpose.size() > kMaxPurposeBytes) return false;
  std::size_t at = 0;
  char32_t c = 0;
  bool first = true;
  // Decodes every scalar, so malformed UTF-8 anywhere rejects the whole text, not only at its
  // ends.
  while (at < purpose.size()) {
    if (!decode_utf8(purpose, at, c)) return false;
    // Control characters include the white space that may end the text,
    // so a leading or trailing tab is refused either way.
    if (is_control(c)) return false;
    // Only the first decoded scalar is tested for leading white space; white space inside the text
    // is allowed.
    if (first && is_white_space(c)) return false;
    first = false;
  }
  // The text is non-empty, so the loop ran and c is the last scalar. For "train" + U+00A0, U+00A0
  // is not control but is white space, so this returns false.
  return !is_white_space(c);
}

// Validation runs in input order before sorting, so the error names the first bad knob as
// supplied, not the smallest.
TrainingResult<std::vector<std::string>> normalize_knobs(const std::vector<std::string>& knobs) {
  for (const auto& knob : knobs)
    if (!is_valid_knob_name(knob)) return training_fail(TrainingError::with(TrainingErrorKind::InvalidAdaptiveKnob, knob));
  std::vector<std::string> out = knobs;
  // Sorting makes equal names adjacent, which std::unique needs, and gives the byte order that
  // KnobAllowance::allows searches. For example, {"lr","batch","lr"} becomes {"batch","lr"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A spec with both a bad knob and a bad purpose reports the knob error, because the knobs are
// normalized first.
TrainingResult<TrainingSpec> normalize_spec(const TrainingSpec& spec) {
  KOVA_ASSIGN_OR_RETURN(std::vector<std::string> knobs, normalize_knobs(spec.allowed_adaptive_knobs));
  if (!is_valid_authorized_purpose(spec.authorized_purpose))
    return training_fail(TrainingErrorKind::InvalidAuthorizedPurpose);
  TrainingSpec out = spec;
  out.allowed_adaptive_knobs = std::move(knobs);
  return out;
}

// Emits keys in the same order as kSpecKeys, which read_spec also uses by index, so the writer,
// the key table and the reader must change together.
void write_spec(CanonicalWriter& w, const TrainingSpec& spec) {
  w.begin_object();
  w.key("allowed_adaptive_knobs").begin_array();
  for (const auto& knob : spec.allowed_adaptive_knobs) w.string(knob);
  w.end_array();
  w.key("augmentation").content_id(spec.augmentation);
  w.key("authorized_purpose").string(spec.authorized_purpose);
  w.key("cohort").content_id(spec.cohort);
  w.key("feature").content_id(spec.feature);
  w.key("fitted_state").content_id(spec.fitted_state);
  w.key("grouping").content_id(spec.grouping);
  w.key("label").content_id(spec.label);
  w.key("policy").content_id(spec.policy);
  w.key("preprocessing").content_id(spec.preprocessing);
  w.key("sampler").content_id(spec.sampler);
  w.key("seed").u64(spec.seed);
  w.key("split").content_id(spec.split);
  w.key("view").content_id(spec.view);
  w.key("window").content_id(spec.window);
  w.end_object();
}

// Normalizing first means an invalid spec yields an error instead of JSON, and equal specs up to
// knob order produce the same bytes.
TrainingResult<std::string> spec_canonical_json(const TrainingSpec& spec) {
  KOVA_ASSIGN_OR_RETURN(TrainingSpec normalized, normalize_spec(spec));
  std::string out;
  // The reserve is only a capacity hint: a wrong estimate changes allocations, not the output.
  std::size_t reserve = 15 * 90 + normalized.authorized_purpose.size();
  for (const auto& knob : normalized.allowed_adaptive_knobs) reserve += knob.size() + 3;
  out.reserve(reserve);
  CanonicalWriter w(out);
  write_spec(w, normalized);
  // The writer can fail at finish; that error is returned in place of the partly written text.
  KOVA_TRY(w.finish());
  return out;
}

// The identity is the domain-separated hash of the normalized canonical JSON, so it fails whenever
// normalization fails and ignores knob duplicates and order.
TrainingResult<ContentId> spec_content_id(const TrainingSpec& spec) {
  KOVA_ASSIGN_OR_RETURN(std::string canonical, spec_canonical_json(spec));
  return content_id(domain::kTrainingSpec, canonical);
}

// The allowance holds the normalized list, which is sorted and duplicate-free, as binary search in
// allows needs.
TrainingResult<KnobAllowance> KnobAllowance::of(const TrainingSpec& spec) {
  KnobAllowance out;
  KOVA_ASSIGN_OR_RETURN(out.knobs_, normalize_knobs(spec.allowed_adaptive_knobs));
  return out;
}

bool KnobAllowance::allows(std::string_view knob) const {
  // The string_view comparator lets the search run without building a std::string from the query.
  // It compares bytes as std::sort did, so the two orders agree. An invalid query name is not
  // rejected; it is simply not found.
  return std::binary_search(knobs_.begin(), knobs_.end(), knob,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// Normalizes the spec on every call; for many questions against one spec, build a KnobAllowance
// once instead.
TrainingResult<bool> spec_allows_knob(const TrainingSpec& spec, std::string_view knob) {
  KOVA_ASSIGN_OR_RETURN(KnobAllowance allowance, KnobAllowance::of(spec));
  return allowance.allows(knob);
}

// The result is neither validated nor normalized: knobs keep their input order and duplicates, and
// a bad purpose is accepted until normalize_spec or the JSON and identity functions run.
TrainingResult<TrainingSpec> read_spec(const JsonValue& value) {
  // f holds one value per kSpecKeys entry in that order, so f[0] is allowed_adaptive_knobs and
  // f[11] is seed; the indices below depend on that table.
  KOVA_ASSIGN_OR_RETURN(JsonFields f, read_fields(value, kSpecKeys, "a training spec"));
  TrainingSpec spec;
  KOVA_ASSIGN_OR_RETURN(std::vector<JsonValue> knobs, f[0].array());
  spec.allowed_adaptive_knobs.reserve(knobs.size());
  for (const JsonValue& knob : knobs) {
    // Every array element must be a JSON string; the first non-string stops the read with its
    // error.
    KOVA_ASSIGN_OR_RETURN(std::string_view text, knob.string());
    spec.allowed_adaptive_knobs.emplace_back(text);
  }
  KOVA_ASSIGN_OR_RETURN(spec.augmentation, f[1].content_id());
  // The view points into the JSON value, so it is copied into the spec before the next field is
  // read.
  KOVA_ASSIGN_OR_RETURN(std::string_view purpose, f[2].string());
  spec.authorized_purpose.assign(purpose);
  KOVA_ASSIGN_OR_RETURN(spec.cohort, f[3].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.feature, f[4].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.fitted_state, f[5].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.grouping, f[6].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.label, f[7].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.policy, f[8].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.preprocessing, f[9].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.sampler, f[10].content_id());
  // seed is the only integer field; all other single fields are read as content ids.
  KOVA_ASSIGN_OR_RETURN(spec.seed, f[11].u64());
  KOVA_ASSIGN_OR_RETURN(spec.split, f[12].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.view, f[13].content_id());
  KOVA_ASSIGN_OR_RETURN(spec.window, f[14].content_id());
  return spec;
}

}  // namespace kova::training
