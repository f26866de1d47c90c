#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/telemetry/sei.h"
#include "util/sha256.h"
#include "fixtures/clip_generator.h"
#include "support/test_env.h"

namespace sei = core::telemetry::sei;
namespace clips = fixtures::clips;
using testsupport::TempDir;

namespace {

// Reads of the clip through the same file layer as production, with every request recorded.
class CountingSource : public sei::ByteSource {
 public:
  explicit CountingSource(const std::filesystem::path& path) : file_(path) {}
  std::uint64_t size() override { return file_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    const std::size_t got = file_.read_at(offset, buf, n);
    reads.push_back({offset, got});
    total += got;
    return got;
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  std::uint64_t total = 0;

 private:
  sei::FileSource file_;
};

// A source over bytes in memory, for hand-made layouts.
class MemorySource : public sei::ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t got = std::min<std::size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }

 private:
  std::string bytes_;
};

// The same, with the bytes of [from, to) unreadable (a bad spot of the drive): a read that
// touches them fails as the file layer does.
class UnreadableSource : public MemorySource {
 public:
  UnreadableSource(std::string bytes, std::uint64_t from, std::uint64_t to)
      : MemorySource(std::move(bytes)), from_(from), to_(to) {}
  std::size_t read_at(std::uint64_t offset, void* buf, std::size_t n) override {
    if (offset < to_ && from_ < offset + n) throw std::system_error(EIO, std::generic_category(), "cannot read clip");
    return MemorySource::read_at(offset, buf, n);
  }

 private:
  std::uint64_t from_, to_;
};

std::string be32(std::uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
  return s;
}

std::string atom(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

std::string unit(const std::string& bytes) { return be32(static_cast<std::uint32_t>(bytes.size())) + bytes; }

std::vector<SeiMetadata> sample_frames(std::size_t n) {
  auto frames = clips::track_frames(n, 52.52000800000001, 13.404954, 13.4567f);
  // Values whose encodings hold 00 00 0x runs, so emulation prevention is exercised.
  for (std::size_t i = 0; i < n; i += 3) {
    frames[i].set_latitude_deg(0.0);
    frames[i].set_heading_deg(1.0);
    frames[i].set_frame_seq_no(65536u * 65536u + i);
  }
  return frames;
}

void expect_same(const sei::Messages& got, const std::vector<SeiMetadata>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].SerializeAsString(), want[i].SerializeAsString()) << i;
}

sei::Messages extract_bytes(const std::string& bytes) {
  MemorySource source(bytes);
  return sei::extract_sei_messages(source);
}

}  // namespace

TEST(SeiExtract, ContainerFormsAsTheCarAndADamagedDriveLeaveThem) {
  const auto frames = sample_frames(40);
  struct Case {
    const char* name;
    clips::ClipOptions options;
    std::size_t expected;  // messages: all frames, or fewer
  };
  auto with = [&](auto set) {
    clips::ClipOptions o;
    o.frames = frames;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"as written", with([](auto&) {}), 40},
      {"no moov (cut short)", with([](auto& o) { o.layout = clips::Layout::no_moov; }), 0},
      {"moov first", with([](auto& o) { o.layout = clips::Layout::moov_first; }), 40},
      {"moov first, mdat of size 0", with([](auto& o) {
         o.layout = clips::Layout::moov_first;
         o.mdat_size_zero = true;
       }), 40},
      {"64-bit sizes", with([](auto& o) { o.large_sizes = true; }), 40},
      {"64-bit sizes, mdat of size 0", with([](auto& o) {
         o.large_sizes = true;
         o.layout = clips::Layout::moov_first;
         o.mdat_size_zero = true;
       }), 40},
      {"size 0 mdat before moov: moov never reached", with([](auto& o) { o.mdat_size_zero = true; }), 0},
      {"last unit cut off", with([](auto& o) {
         o.layout = clips::Layout::moov_first;
         o.slices_per_frame = 0;
         o.cut_last_bytes = 3;
       }), 39},
      {"last slice cut off", with([](auto& o) {
         o.layout = clips::Layout::moov_first;
         o.cut_last_bytes = 100;
       }), 40},
      {"encrypted-looking, no telemetry", with([](auto& o) { o.no_telemetry = true; }), 0},
      {"no 0x42 before the marker", with([](auto& o) { o.marker_0x42_count = 0; }), 40},
      {"several 0x42 before the marker", with([](auto& o) { o.marker_0x42_count = 5; }), 40},
      {"two slices per frame", with([](auto& o) { o.slices_per_frame = 2; }), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = clips::build_clip(c.options);
    const auto got = extract_bytes(bytes);
    ASSERT_EQ(got.size(), c.expected);
    expect_same(got, std::vector<SeiMetadata>(frames.begin(), frames.begin() + static_cast<long>(c.expected)));
    // Windows smaller than a unit, than a frame, and of a few pages give the same list.
    for (const std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{8192}}) {
      MemorySource source(bytes);
      expect_same(sei::extract_sei_messages(source, window), std::vector<SeiMetadata>(got.begin(), got.end()));
    }
  }
}

TEST(SeiExtract, CorruptPayloadDropsExactlyThatFrame) {
  clips::ClipOptions o;
  o.frames = sample_frames(10);
  o.corrupt_frames = {4};
  auto want = o.frames;
  want.erase(want.begin() + 4);
  expect_same(extract_bytes(clips::build_clip(o)), want);
}

TEST(SeiExtract, FilesThatCannotBeReadOrAreNoClipsYieldNothing) {
  TempDir dir;
  clips::ClipOptions o;
  o.frames = sample_frames(5);
  clips::write_clip(dir.path() / "ok.mp4", o);
  EXPECT_EQ(sei::extract_sei_messages((dir.path() / "ok.mp4").string()).size(), 5u);
  EXPECT_TRUE(sei::extract_sei_messages((dir.path() / "missing.mp4").string()).empty());
  EXPECT_TRUE(sei::extract_sei_messages(dir.path().string()).empty());

  const std::string ftyp = atom("ftyp", "isom0000");
  const std::string moov = atom("moov", "");
  const std::string tu = clips::telemetry_unit(o.frames[0]);
  EXPECT_TRUE(extract_bytes("").empty());
  EXPECT_TRUE(extract_bytes(std::string("\0\0\0\x08moo", 7)).empty()) << "fewer than 8 bytes";
  EXPECT_TRUE(extract_bytes(std::string("\0\0\0\x01", 4) + "mdat" + std::string("\0\0\0", 3)).empty())
      << "64-bit size cut off";
  EXPECT_TRUE(extract_bytes(moov + std::string("\0\0\0\x04", 4) + "mdat" + unit(tu)).empty())
      << "mdat declared smaller than its header";
  EXPECT_TRUE(extract_bytes(ftyp + moov + std::string("\0\0\0\0", 4) + "free" + atom("mdat", unit(tu))).empty())
      << "size 0 atom before the mdat";
  // A 64-bit mdat size of 8..15 passes the completeness check but yields no units.
  EXPECT_TRUE(extract_bytes(moov + std::string("\0\0\0\x01", 4) + "mdat" + std::string("\0\0\0\0\0\0\0\x0c", 8) + unit(tu))
                  .empty());
  // An atom too large to move past.
  EXPECT_TRUE(extract_bytes(moov + std::string("\0\0\0\x01", 4) + "free" + std::string(8, '\xff')).empty());
  EXPECT_EQ(extract_bytes(ftyp + moov + atom("mdat", unit(tu))).size(), 1u);
}

#ifndef _WIN32  // Windows has no FIFOs in the file system
TEST(SeiExtract, AFifoNamedAsAClipYieldsNothingWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "2024-01-01_10-00-00-front.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sei::Messages messages(1);
  EXPECT_TRUE(testsupport::returns_despite_fifo(fifo, [&] { messages = sei::extract_sei_messages(fifo.string()); }));
  EXPECT_TRUE(messages.empty());
}
#endif

TEST(SeiExtract, MdatSearchFailures) {
  const std::string moov = atom("moov", "");
  struct Case {
    std::string bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {moov, "mdat atom not found"},
      {moov + std::string("\0\0\0\x01", 4) + "free" + "\0\0\0", "truncated extended atom size"},
      {moov + std::string("\0\0\0\x04", 4) + "free", "invalid MP4 atom size"},
      {moov + std::string("\0\0\0\x00", 4) + "free", "invalid MP4 atom size"},
      {moov + std::string("\0\0\0\x01", 4) + "free" + std::string("\0\0\0\0\0\0\0\x0f", 8), "invalid MP4 atom size"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    try {
      sei::_find_mdat(source);
      ADD_FAILURE() << c.text;
    } catch (const sei::Mp4Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  MemorySource zero(moov + std::string("\0\0\0\0", 4) + "mdat");
  EXPECT_EQ(sei::_find_mdat(zero), (std::pair<std::uint64_t, std::int64_t>{16, 0}));
  MemorySource negative(moov + std::string("\0\0\0\x05", 4) + "mdat");
  EXPECT_EQ(sei::_find_mdat(negative), (std::pair<std::uint64_t, std::int64_t>{16, -3}));
}

TEST(SeiExtract, UnitWalkRules) {
  SeiMetadata m;
  m.set_version(7);
  const std::string payload = m.SerializeAsString();
  const std::string good = std::string("\x06\x05\x09\x42\x69", 5) + payload + "\x80";
  const std::string payload_units =
      unit("") +                                                      // length 0: 4 consumed
      unit("\x65") +                                                  // length 1: 5 consumed
      unit(std::string("\x66\x05\x09\x69", 4) + payload + "\x80") +   // upper bits set, type 6
      unit(std::string("\x06\x04\x09\x69", 4) + payload + "\x80") +   // payload type 4: skipped
      unit(std::string("\x06\x05\x09\x42\x41\x69", 6) + payload + "\x80") +  // other byte before 0x69
      unit(std::string("\x06\x05\x09\x42\x69\x80", 6)) +              // empty payload
      unit(good);
  const std::string clip = atom("ftyp", "isom0000") + atom("mdat", payload_units) + atom("moov", "");
  const auto got = extract_bytes(clip);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].version(), 7u);
  EXPECT_EQ(got[1].version(), 7u);

  // The payload bound is tested before each unit only: a unit starting inside is read whole.
  MemorySource source(unit(good) + unit(good));
  sei::NalWalker bounded(source, 0, 3);
  std::string u;
  ASSERT_TRUE(bounded.next(u));
  EXPECT_EQ(u, good);
  EXPECT_FALSE(bounded.next(u));
  sei::NalWalker negative(source, 0, -1);
  EXPECT_FALSE(negative.next(u));
}

// A last unit too short to have a head ends the walk at the declared end of the mdat: the bytes
// after it are never asked for, so a bad spot just past the mdat costs the clip nothing.
TEST(SeiExtract, ShortLastUnitReadsNothingPastTheMdat) {
  const auto frames = sample_frames(3);
  std::string units;
  // Each frame's video slice after its telemetry, as the car writes them: the last unit's length
  // follows a unit that was moved over, not read.
  for (const auto& f : frames) units += unit(clips::telemetry_unit(f)) + unit("\x65" + std::string(40, '\x11'));
  struct Case {
    const char* name;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"length 0", unit("")},
      {"length 1", unit("\x65")},
      {"length 2, not telemetry", unit("\x65\x01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = atom("ftyp", "isom0000") + atom("moov", "") + atom("mdat", units + c.last);
    const std::string clip = head + atom("free", std::string(64, '\0'));
    for (const std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, sei::WindowSource::WINDOW}) {
      SCOPED_TRACE(window);
      UnreadableSource source(clip, head.size(), clip.size());
      expect_same(sei::extract_sei_messages(source, window), frames);
    }
  }
}

TEST(SeiExtract, PayloadUnwrapping) {
  using B = std::string;
  EXPECT_EQ(sei::_extract_proto_payload(B("\x06\x05\x09\x69\x80", 5)), B());  // 0x69 at len-2
  EXPECT_EQ(sei::_extract_proto_payload(B("\x06\x05\x09\x42\x69\x11\x80", 7)), B("\x11"));
  EXPECT_EQ(sei::_extract_proto_payload(B("\x06\x05\x09\x69", 4)), std::nullopt);  // fewer than 5 bytes
  EXPECT_EQ(sei::_extract_proto_payload(B("\x06", 1)), std::nullopt);
  EXPECT_EQ(sei::_extract_proto_payload(B("\x06\x05\x09\x42\x42\x80", 6)), std::nullopt);  // no marker
  struct Case {
    B in, out;
  };
  const std::vector<Case> cases = {
      {B("\x00\x00\x03\x01", 4), B("\x00\x00\x01", 3)},
      {B("\x00\x00\x00\x03", 4), B("\x00\x00\x00", 3)},
      {B("\x00\x03", 2), B("\x00\x03", 2)},
      {B("\x00\x00\x03\x00\x00\x03", 6), B("\x00\x00\x00\x00", 4)},
      {B("\x00\x00\x03\x03", 4), B("\x00\x00\x03", 3)},
      {B("\x01\x00\x00\x02", 4), B("\x01\x00\x00\x02", 4)},
      {B("\x03\x00\x00\x03", 4), B("\x03\x00\x00", 3)},
      {B("\x00\x00\x03\x00\x03\x00\x00\x03\x05", 9), B("\x00\x00\x00\x03\x00\x00\x05", 7)},
      {B("\x00\x00\x01\x00\x03", 5), B("\x00\x00\x01\x00\x03", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(sei::_strip_emulation_prevention_bytes(c.in), c.out);
  // What an encoder escapes comes back unchanged.
  const B raw("\x00\x00\x00\x00\x01\x00\x00\x02\x00\x00\x03\x07", 12);
  EXPECT_EQ(sei::_strip_emulation_prevention_bytes(clips::escape_emulation(raw)), raw);
}

// A clip the page cache lacks costs the atom headers and then one pass of large reads in order,
// each byte read once; with a hash, that pass runs to the end of the file and gives its digest.
TEST(SeiExtract, ReadsTheClipFrontToBackInFewLargeReads) {
  TempDir dir;
  clips::ClipOptions o;
  o.frames = sample_frames(120);
  o.slice_bytes = 20000;
  o.slices_per_frame = 2;
  const auto path = dir.path() / "clip.mp4";
  const clips::ClipInfo info = clips::write_clip(path, o);
  constexpr std::size_t window = 262144;
  ASSERT_GT(info.file_size, 10 * window);

  // Window reads follow each other without gap or overlap, each as large as the window but the
  // last; before them only the headers of ftyp, mdat, moov (completeness) and ftyp, mdat (search).
  auto expect_one_pass = [&](const CountingSource& source, std::uint64_t from, std::uint64_t to) {
    ASSERT_GT(source.reads.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(source.reads[i].second, 8u) << i;
    std::uint64_t at = from;
    for (std::size_t i = 5; i < source.reads.size(); ++i) {
      const auto [off, n] = source.reads[i];
      ASSERT_EQ(off, at) << "read " << i;
      if (i + 1 < source.reads.size()) {
        ASSERT_EQ(n, window) << "read " << i;
      }
      at += n;
    }
    EXPECT_GE(at, to);
    EXPECT_LT(at, to + window);
  };

  CountingSource plain(path);
  ASSERT_EQ(sei::extract_sei_messages(plain, window).size(), 120u);
  // The payload starts in the first page; the walk ends with the last unit's header.
  expect_one_pass(plain, 0, info.units.back().offset + 6);

  CountingSource counted(path);
  util::sha256::Hasher hash;
  sei::WindowSource walk(counted, &hash, window);
  {
    const auto [offset, size] = sei::_find_mdat(counted);
    ASSERT_TRUE(sei::_has_moov(counted));
    sei::NalWalker walker(walk, offset, size);
    std::string unit;
    std::size_t units = 0;
    while (walker.next(unit)) ++units;
    EXPECT_EQ(units, 120u);
  }
  walk.finish_hash();
  const std::string digest = hash.hex();
  EXPECT_EQ(digest, util::sha256::hex_of(testsupport::read_file(path.string())));
  expect_one_pass(counted, 0, info.file_size);
  EXPECT_EQ(counted.reads.back().second, info.file_size % window);

  // Through the file path: the same messages, the same digest.
  const sei::HashedMessages both = sei::extract_sei_messages_hashed(path.string());
  EXPECT_EQ(both.sha256, digest);
  EXPECT_FALSE(both.hash_error);
  expect_same(both.messages, o.frames);
}

// A read failure in a window leaves the rest of the walk to exact reads: the messages are those
// of a walk without the window, and only the hash reports the failure.
TEST(SeiExtract, FailedWindowReadKeepsTheMessagesAndFailsOnlyTheHash) {
  clips::ClipOptions o;
  o.frames = sample_frames(30);
  o.slice_bytes = 5000;
  clips::ClipInfo info;
  const std::string clip = clips::build_clip(o, &info);
  // Bytes of the video data of frame 10 cannot be read; nothing the telemetry needs is there.
  const clips::UnitInfo& slice = info.units[21];
  ASSERT_FALSE(slice.telemetry);
  const std::uint64_t bad = slice.offset + 100;
  for (const std::size_t window : {std::size_t{4096}, std::size_t{65536}}) {
    SCOPED_TRACE(window);
    UnreadableSource plain(clip, bad, bad + 1);
    expect_same(sei::extract_sei_messages(plain, window), o.frames);

    UnreadableSource source(clip, bad, bad + 1);
    util::sha256::Hasher hash;
    sei::WindowSource walk(source, &hash, window);
    const auto [offset, size] = sei::_find_mdat(source);
    sei::NalWalker walker(walk, offset, size);
    std::string unit;
    std::size_t units = 0;
    while (walker.next(unit)) ++units;
    EXPECT_EQ(units, 30u);
    try {
      walk.finish_hash();
      ADD_FAILURE() << "the hash passed over an unreadable byte";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
    }
  }
}

// Damaged bytes anywhere in a clip never make extraction fail: it returns at most the frames.
TEST(SeiExtract, DamagedClipsNeverFail) {
  clips::ClipOptions o;
  o.frames = sample_frames(12);
  o.slice_bytes = 40;
  const std::string clip = clips::build_clip(o);
  std::uint32_t x = 12345;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // Every result, against a digest recorded from the small-read extraction of earlier versions.
  util::sha256::Hasher all;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = clip;
    const int flips = 1 + static_cast<int>(rnd() % 4);
    for (int f = 0; f < flips; ++f) bytes[rnd() % bytes.size()] = static_cast<char>(rnd() & 0xFF);
    if (i % 7 == 0) bytes.resize(rnd() % bytes.size());
    const auto got = extract_bytes(bytes);
    EXPECT_LE(got.size(), 12u);
    MemorySource small_window(bytes);
    const auto again = sei::extract_sei_messages(small_window, 5);
    ASSERT_EQ(again.size(), got.size()) << i;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(again[k].SerializeAsString(), got[k].SerializeAsString());
    all.update("#", 1);
    for (const auto& m : got) {
      const std::string one = m.SerializeAsString() + "|";
      all.update(one.data(), one.size());
    }
  }
  EXPECT_EQ(all.hex(), "9d347197c3ffce021c9fc4d41daabf63c0c0623099848c5c9bd23f0eedda88a9");
}
