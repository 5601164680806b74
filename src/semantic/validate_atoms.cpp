// Rule group 6: every atom passes the atom consistency check, a temporal
// table's clock resolves, and every companion payload named by a composite
// layout (ragged offsets, sparse indices and index pointers, block scales) is
// carried by atoms of the dataset in the element type and shape its role
// requires.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "semantic/atom_check.h"
#include "semantic/validate_context.h"

namespace kova::validation {

namespace {

bool is_integer_element(ElementType e) {
  switch (e) {
    case ElementType::I8: case ElementType::I16: case ElementType::I24: case ElementType::I32:
    case ElementType::I64: case ElementType::U8: case ElementType::U16: case ElementType::U32:
    case ElementType::U64:
      return true;
    default:
      return false;
  }
}

bool is_float_element(ElementType e) {
  return e == ElementType::F16 || e == ElementType::F32 || e == ElementType::F64;
}

// What a layout requires of one companion payload. `satisfiable` is false
// when computing the expected shape overflowed 64 bits (or the own payload
// lacks the dimension the shape is taken from): then no payload meets it.
struct CompanionRole {
  ContentId content_id;
  bool (*element_ok)(ElementType) = nullptr;
  bool satisfiable = true;
  std::size_t rank = 1;
  std::array<std::uint64_t, 2> shape{};
};

// Product of the dimensions, nothing on overflow; a zero dimension makes it
// zero whatever the others are (as in the atom consistency check).
std::optional<std::uint64_t> element_count(const std::vector<std::uint64_t>& shape) {
  if (std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end()) return 0;
  std::uint64_t count = 1;
  for (const std::uint64_t dim : shape) {
    if (__builtin_mul_overflow(count, dim, &count)) return std::nullopt;
  }
  return count;
}

CompanionRole vector_role(const ContentId& id, bool (*element_ok)(ElementType), std::optional<std::uint64_t> length) {
  CompanionRole role{id, element_ok};
  role.satisfiable = length.has_value();
  role.rank = 1;
  role.shape[0] = length.value_or(0);
  return role;
}

std::optional<std::uint64_t> plus_one(std::uint64_t v) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(v, 1, &r)) return std::nullopt;
  return r;
}

// The companions of a payload, in the order its layout names them; at most
// two (sparse-csr: indptr, then indices).
std::size_t companion_roles(const PayloadDescriptor& p, std::array<CompanionRole, 2>& roles) {
  if (const auto* ragged = std::get_if<RaggedLayout>(&p.layout)) {
    roles[0] = vector_role(ragged->offsets, is_integer_element, plus_one(ragged->rows));
    return 1;
  }
  if (const auto* coo = std::get_if<SparseCooLayout>(&p.layout)) {
    CompanionRole role{coo->indices, is_integer_element};
    role.rank = 2;
    role.shape = {coo->nonzero, static_cast<std::uint64_t>(p.shape.size())};
    roles[0] = role;
    return 1;
  }
  if (const auto* csr = std::get_if<SparseCsrLayout>(&p.layout)) {
    roles[0] = vector_role(csr->indptr, is_integer_element,
                           p.shape.empty() ? std::nullopt : plus_one(p.shape[0]));
    roles[1] = vector_role(csr->indices, is_integer_element, csr->nonzero);
    return 2;
  }
  if (const auto* bfp = std::get_if<BfpLayout>(&p.layout)) {
    std::optional<std::uint64_t> blocks;
    const auto count = element_count(p.shape);
    std::uint64_t rounded = 0;
    // ceil(count / block_len) as (count + block_len - 1) / block_len; an
    // overflowing addition (or a zero block length) fails the requirement.
    if (count && bfp->block_len != 0 && !__builtin_add_overflow(*count, bfp->block_len - 1u, &rounded)) {
      blocks = rounded / bfp->block_len;
    }
    roles[0] = vector_role(bfp->scales, is_float_element, blocks);
    return 1;
  }
  return 0;
}

bool meets_role(const Atom& candidate, const CompanionRole& role) {
  if (!role.satisfiable) return false;
  if (candidate.presence != Presence::Present || candidate.kind() != AtomKind::Tensor || !candidate.payload) {
    return false;
  }
  const PayloadDescriptor& p = *candidate.payload;
  if (p.byte_order == ByteOrder::NotApplicable || !role.element_ok(p.element)) return false;
  if (p.shape.size() != role.rank) return false;
  return std::equal(p.shape.begin(), p.shape.end(), role.shape.begin());
}

// The atoms of the dataset by payload ContentId, built only when some atom
// has a composite layout.
class PayloadIndex {
 public:
  explicit PayloadIndex(const std::vector<Atom>& atoms) {
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].payload) entries_.push_back(Entry{atoms[i].payload->content_id, i});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      const int c = std::memcmp(a.id.bytes.data(), b.id.bytes.data(), ContentId::kSize);
      return c != 0 ? c < 0 : a.atom < b.atom;
    });
  }

  // The entries of the atoms carrying `id`, as [first, last) positions.
  std::pair<std::size_t, std::size_t> carriers(const ContentId& id) const {
    const auto less = [](const Entry& e, const ContentId& key) {
      return std::memcmp(e.id.bytes.data(), key.bytes.data(), ContentId::kSize) < 0;
    };
    const auto greater = [](const ContentId& key, const Entry& e) {
      return std::memcmp(key.bytes.data(), e.id.bytes.data(), ContentId::kSize) < 0;
    };
    const auto first = std::lower_bound(entries_.begin(), entries_.end(), id, less);
    const auto last = std::upper_bound(first, entries_.end(), id, greater);
    return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
  }

  std::size_t atom_at(std::size_t position) const { return entries_[position].atom; }

 private:
  struct Entry {
    ContentId id;
    std::size_t atom;
  };
  std::vector<Entry> entries_;
};

// Whether every carrier of a companion meets a role. Many composite atoms may
// name the same companion with the same requirement, so each distinct
// (carrier group, requirement) pair is decided once; the scan stops at the
// first carrier that fails, so the carriers of one group are scanned in full
// at most once per requirement they all meet.
class CompanionVerdicts {
 public:
  bool all_meet(const std::vector<Atom>& atoms, const PayloadIndex& index, std::size_t first, std::size_t last,
                const CompanionRole& role) {
    if (!role.satisfiable) return false;
    const Key key{first, reinterpret_cast<std::uintptr_t>(role.element_ok), role.rank, role.shape[0], role.shape[1]};
    const auto found = verdicts_.find(key);
    if (found != verdicts_.end()) return found->second;
    bool meets = true;
    for (std::size_t k = first; k < last && meets; ++k) meets = meets_role(atoms[index.atom_at(k)], role);
    verdicts_.emplace(key, meets);
    return meets;
  }

 private:
  using Key = std::tuple<std::size_t, std::uintptr_t, std::size_t, std::uint64_t, std::uint64_t>;
  std::map<Key, bool> verdicts_;
};

bool has_composite_layout(const Atom& atom) { return atom.payload && !is_dense(atom.payload->layout); }

}  // namespace

void check_atoms(Context& cx) {
  const auto& atoms = cx.d.atoms;
  std::optional<PayloadIndex> payloads;
  if (std::any_of(atoms.begin(), atoms.end(), has_composite_layout)) payloads.emplace(atoms);
  CompanionVerdicts verdicts;

  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const Atom& atom = atoms[i];
    if (!atom_is_well_formed(atom, cx.limits.max_tensor_rank, cx.limits.max_logical_bytes)) {
      cx.report.add(FailureCode::PayloadMismatch, element_path("atoms", i)).with_related(atom.id);
    }
    if (const auto* table = std::get_if<TemporalTable>(&atom.content)) {
      if (!cx.clocks.contains(table->clock_id)) {
        cx.report.add(FailureCode::UnresolvedClock, field_path("atoms", i, "clock_id")).with_related(table->clock_id);
      }
    }
    if (!has_composite_layout(atom)) continue;
    std::array<CompanionRole, 2> roles;
    const std::size_t role_count = companion_roles(*atom.payload, roles);
    for (std::size_t r = 0; r < role_count; ++r) {
      const CompanionRole& role = roles[r];
      const auto [first, last] = payloads->carriers(role.content_id);
      if (first == last) {
        cx.report.add(FailureCode::DanglingReference, field_path("atoms", i, "payload.companion"))
            .with_evidence(role.content_id);
      } else if (!verdicts.all_meet(atoms, *payloads, first, last, role)) {
        cx.report.add(FailureCode::PayloadMismatch, field_path("atoms", i, "payload.companion")).with_related(atom.id);
      }
    }
  }
}

}  // namespace kova::validation
