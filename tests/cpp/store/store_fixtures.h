// Fixtures of the store suites: sealing requests of every snapshot version
// over payloads the test owns, a private temporary directory that is also
// the process's $TMPDIR while a test runs, and a census of the process's
// descriptors, mappings and temporary files to prove that nothing is left
// behind.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/seal.h"
#include "store/store.h"
#include "training/decision.h"
#include "training/program.h"
#include "training/sampler.h"

namespace kova::store::testing {

using Bytes = std::vector<std::uint8_t>;

inline ContentId id(std::uint8_t byte) { return ContentId::filled(byte); }

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed * 17 + (i >> 8));
  return b;
}

inline std::span<const std::uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

// Payloads and their request: each row i has logical id 0x10 + i and a u8
// payload of `row_bytes` bytes; row 1 and row 2 share one payload object
// when `shared` is set. Row 0 has a present f32 label "kova.stage" and an
// absent label "kova.withheld".
struct Fixture {
  std::vector<Bytes> payloads;
  Bytes label_payload;
  SealingRequest request;
};

inline Fixture legacy_fixture(std::size_t rows = 3, std::size_t row_bytes = 64, bool labels = true) {
  Fixture f;
  f.payloads.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) f.payloads.push_back(pattern(row_bytes, static_cast<std::uint8_t>(i)));
  f.label_payload = pattern(8, 0x99);
  f.request.dataset_roots = {id(0xd1), id(0xd0)};
  f.request.profile = training::TrainingProfile::Balanced;
  for (std::size_t i = 0; i < rows; ++i) {
    SealingRow row;
    row.logical_id = id(static_cast<std::uint8_t>(0x10 + i));
    row.group = id(0x11);
    row.label = id(0x22);
    row.split = id(0x33);
    row.element = ElementType::U8;
    row.shape = {row_bytes};
    // Rows 1 and 2 share row 1's bytes object.
    row.payload = span_of(f.payloads[(i == 2 && rows > 2) ? 1 : i]);
    f.request.rows.push_back(std::move(row));
  }
  if (labels) {
    SealingLabel present;
    present.logical_id = id(0x10);
    present.concept_name = "kova.stage";
    present.presence = training::LabelPresence::Present;
    present.payload = SealingLabelPayload{ElementType::F32, ByteOrder::Little, {2}, span_of(f.label_payload)};
    SealingLabel withheld;
    withheld.logical_id = id(0x10);
    withheld.concept_name = "kova.withheld";
    withheld.presence = training::LabelPresence::Withheld;
    f.request.label_payloads = {withheld, present};
  }
  f.request.decision_log_id = id(0x66);
  f.request.spec_id = id(0x55);
  return f;
}

// The eleven semantic documents, a shuffle sampler, one node, one prefetch
// decision and a record activating it at barrier 0.
struct Authority {
  std::vector<std::string> documents;
  training::TrainingSpec spec;
  training::TrainingSampler sampler;
  training::TrainingExecutionDecision decision{training::PrefetchPolicy{training::PrefetchRows{8}}};
  training::DecisionRecord record;
};

inline const char* const kRoleNames[] = {"augmentation", "cohort", "feature", "fitted-state", "grouping", "label",
                                         "policy",       "preprocessing", "split", "view", "window"};

inline Authority authority() {
  Authority a;
  a.sampler = *training::make_training_sampler(training::ShuffleSampling{});
  a.spec.authorized_purpose = "sleep staging";
  a.spec.seed = 9;
  a.spec.sampler = *training::sampler_content_id(a.sampler);
  ContentId* fields[] = {&a.spec.augmentation, &a.spec.cohort, &a.spec.feature, &a.spec.fitted_state,
                         &a.spec.grouping,     &a.spec.label,  &a.spec.policy,  &a.spec.preprocessing,
                         &a.spec.split,        &a.spec.view,   &a.spec.window};
  for (std::size_t role = 0; role < training::kSemanticRoleCount; ++role) {
    a.documents.push_back(R"({"definition":)" + std::to_string(role) +
                          R"(,"schema":"org.glenhaven.kova.training.semantic.)" + kRoleNames[role] + R"(-v1"})");
    *fields[role] = *training::semantic_content_id(static_cast<training::TrainingSemanticRole>(role), a.documents.back());
  }
  a.spec.allowed_adaptive_knobs = {"prefetch-depth", "cache-budget"};
  a.record.activation_barrier = 0;
  a.record.decision = *training::decision_content_id(a.decision);
  a.record.knob = "prefetch-depth";
  a.record.durable_before_activation = true;
  return a;
}

inline std::vector<SealingSemanticDescriptor> descriptors_of(const Authority& a) {
  std::vector<SealingSemanticDescriptor> out;
  for (std::size_t role = 0; role < a.documents.size(); ++role) {
    out.push_back({static_cast<training::TrainingSemanticRole>(role),
                   {reinterpret_cast<const std::uint8_t*>(a.documents[role].data()), a.documents[role].size()}});
  }
  return out;
}

inline void make_v3(Fixture& f, const Authority& a) {
  f.request.spec = a.spec;
  f.request.spec_id.reset();
}

inline void make_v4(Fixture& f, const Authority& a) {
  make_v3(f, a);
  f.request.decision_log_id.reset();
  f.request.semantic_descriptors = descriptors_of(a);
  f.request.sampler = a.sampler;
  f.request.stochastic_nodes = std::vector<ContentId>{id(0x77)};
  f.request.execution_decisions = std::vector<training::TrainingExecutionDecision>{a.decision};
  f.request.decision_records = std::vector<training::DecisionRecord>{a.record};
}

// A fresh directory for the test's files and a second one that is $TMPDIR
// for the test's duration; both removed with what is left in them.
class TempDirs {
 public:
  TempDirs() : files_(make("files")), tmp_(make("tmp")) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old, had_tmpdir_ = true;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~TempDirs() {
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    remove(files_);
    remove(tmp_);
  }
  const std::string& files() const { return files_; }
  const std::string& tmp() const { return tmp_; }

  std::string write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const std::string path = files_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

 private:
  static std::string make(const char* what) {
    std::string templ = ::testing::TempDir() + "kova-store-" + what + "-XXXXXX";
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    return templ;
  }
  static void remove(const std::string& dir) {
    for (const std::string& name : entries(dir)) ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
  }
  std::string files_;
  std::string tmp_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// What the process holds: open descriptors, mapped ranges, and the names in
// the temporary directory.
struct Census {
  std::size_t descriptors = 0;
  std::size_t mappings = 0;
  std::vector<std::string> temporary_names;

  static Census take(const std::string& tmpdir) {
    Census c;
    c.descriptors = TempDirs::entries("/proc/self/fd").size();
    // File-backed ranges only (a non-zero inode): the allocator maps and
    // unmaps anonymous memory as it likes, but a store's mapping is of a file.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      if (inode != "0") ++c.mappings;
    }
    c.temporary_names = TempDirs::entries(tmpdir);
    return c;
  }
  bool operator==(const Census&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Census& c) {
  os << "{fds " << c.descriptors << ", maps " << c.mappings << ", tmp names " << c.temporary_names.size() << "}";
  return os;
}

}  // namespace kova::store::testing
