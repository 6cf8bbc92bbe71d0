// Chosen rows (ofsgiu_read_chosen_to, ofsgiu_push_new_chosen) and the decoder
// of rows in any order (ofsgiu_decoder_*), against the rows of a full read:
// every kind of file, every kind of choice, and the files a full read fails
// on failing the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "hostlib_support.h"

namespace hostlibtest {
namespace {

struct Rows {
  int result = OFSGIU_OK;
  std::string message;
  size_t rowBytes = 0;
  std::vector<uint32_t> ys;
  std::vector<std::vector<uint8_t>> rows;
};

int KeepStart(void* user, const ofsgiu_image* shape) {
  auto* rows = static_cast<Rows*>(user);
  rows->rowBytes = size_t{shape->width} * shape->channels * (shape->bits_per_sample / 8);
  return 0;
}
int KeepRow(void* user, uint32_t y, const void* samples) {
  auto* rows = static_cast<Rows*>(user);
  const auto* p = static_cast<const uint8_t*>(samples);
  rows->ys.push_back(y);
  rows->rows.emplace_back(p, p + rows->rowBytes);
  return 0;
}

// Which rows a case wants, from the top.
struct Choice {
  const char* name;
  bool (*wanted)(uint32_t y, uint32_t height);
};
const Choice kChoices[] = {
    {"all", [](uint32_t, uint32_t) { return true; }},
    {"none", [](uint32_t, uint32_t) { return false; }},
    {"top", [](uint32_t y, uint32_t) { return y == 0; }},
    {"bottom", [](uint32_t y, uint32_t h) { return y == h - 1; }},
    {"every third", [](uint32_t y, uint32_t) { return y % 3 == 1; }},
    {"a scattered few", [](uint32_t y, uint32_t) { return (y * 37 + 11) % 17 < 3; }},
};

struct ChoiceUser {
  const Choice* choice;
  uint32_t height;
  std::vector<uint32_t> asked;
};
int Wanted(void* user, uint32_t y) {
  auto* u = static_cast<ChoiceUser*>(user);
  u->asked.push_back(y);
  return u->choice->wanted(y, u->height) ? 1 : 0;
}

Rows FullRead(const std::vector<uint8_t>& file, const ofsgiu_options& options) {
  Rows rows;
  const ofsgiu_source source = ofsgiu_source_memory(file.data(), file.size());
  const ofsgiu_sink sink{KeepStart, KeepRow, &rows};
  ofsgiu_error e{};
  rows.result = ofsgiu_read_to(&source, &options, &sink, &e);
  rows.message = e.message;
  return rows;
}

Rows ChosenRead(const std::vector<uint8_t>& file, const ofsgiu_options& options, ChoiceUser* user) {
  Rows rows;
  const ofsgiu_source source = ofsgiu_source_memory(file.data(), file.size());
  const ofsgiu_sink sink{KeepStart, KeepRow, &rows};
  const ofsgiu_row_choice choice{Wanted, user};
  ofsgiu_error e{};
  rows.result = ofsgiu_read_chosen_to(&source, &options, &choice, &sink, &e);
  rows.message = e.message;
  return rows;
}

// The push reader fed in pieces of `piece` bytes.
Rows ChosenPush(const std::vector<uint8_t>& file, const ofsgiu_options& options, ChoiceUser* user,
                size_t piece) {
  Rows rows;
  const ofsgiu_sink sink{KeepStart, KeepRow, &rows};
  const ofsgiu_row_choice choice{Wanted, user};
  ofsgiu_error e{};
  ofsgiu_push* push = ofsgiu_push_new_chosen(&options, &choice, &sink, nullptr, &e);
  if (push == nullptr) {
    rows.result = e.code;
    rows.message = e.message;
    return rows;
  }
  for (size_t at = 0; at < file.size() && rows.result == OFSGIU_OK; at += piece) {
    rows.result = ofsgiu_push_feed(push, file.data() + at, std::min(piece, file.size() - at), &e);
  }
  if (rows.result == OFSGIU_OK) rows.result = ofsgiu_push_finish(push, nullptr, &e);
  rows.message = e.message;
  ofsgiu_push_free(push);
  return rows;
}

// The rows of a full read that a choice wants.
Rows Expected(const Rows& full, const Choice& choice, uint32_t height) {
  Rows out;
  out.rowBytes = full.rowBytes;
  for (size_t i = 0; i < full.ys.size(); ++i) {
    if (!choice.wanted(full.ys[i], height)) continue;
    out.ys.push_back(full.ys[i]);
    out.rows.push_back(full.rows[i]);
  }
  return out;
}

std::vector<uint8_t> MakeFile(uint32_t width, uint32_t height, uint32_t channels, uint32_t bits,
                              int storage) {
  const std::vector<uint8_t> eight = Pattern(width, height, channels, bits);
  std::vector<uint8_t> pixels;
  if (bits == 8) {
    pixels = eight;
  } else {
    // Distinct high and low bytes, so that a row's bytes out of place show.
    pixels.resize(eight.size() * 2);
    for (size_t i = 0; i < eight.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(eight[i] * 251u + (i % 7));
      std::memcpy(pixels.data() + 2 * i, &v, 2);
    }
  }
  ofsgiu_image image{};
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bits_per_sample = bits;
  image.pixels = pixels.data();
  ofsgiu_options options{};
  options.storage = storage;
  OwnedBytes out;
  const ofsgiu_target target = ofsgiu_target_memory(&out.data, &out.size);
  ofsgiu_error e{};
  EXPECT_EQ(ofsgiu_write(&target, &image, &options, &e), OFSGIU_OK) << e.message;
  return out.Bytes();
}

struct Kind {
  uint32_t channels, bits;
  int storage;
};

class ChosenRows : public ::testing::TestWithParam<Kind> {};

// Every choice, read from a source and pushed in pieces, gives exactly the
// rows of a full read that it wants, in order, having been asked about each
// row once from the top; at the file's depth and channels and converted.
TEST_P(ChosenRows, GiveTheRowsOfAFullRead) {
  const Kind kind = GetParam();
  const uint32_t width = 67, height = 23;
  const std::vector<uint8_t> file = MakeFile(width, height, kind.channels, kind.bits, kind.storage);
  std::vector<ofsgiu_options> readings(3);
  readings[1].depth = 8;
  readings[2].channels = kind.channels == 1 ? 3 : 1;
  for (const ofsgiu_options& options : readings) {
    const Rows full = FullRead(file, options);
    ASSERT_EQ(full.result, OFSGIU_OK) << full.message;
    ASSERT_EQ(full.ys.size(), height);
    std::vector<uint32_t> everyRow(height);
    for (uint32_t y = 0; y < height; ++y) everyRow[y] = y;
    for (const Choice& choice : kChoices) {
      SCOPED_TRACE(std::string(choice.name) + ", depth " + std::to_string(options.depth) +
                   ", channels " + std::to_string(options.channels));
      const Rows expected = Expected(full, choice, height);
      ChoiceUser read{&choice, height, {}};
      const Rows chosen = ChosenRead(file, options, &read);
      ASSERT_EQ(chosen.result, OFSGIU_OK) << chosen.message;
      EXPECT_EQ(chosen.ys, expected.ys);
      EXPECT_EQ(chosen.rows, expected.rows);
      EXPECT_EQ(read.asked, everyRow);
      for (const size_t piece : {size_t{1000}, file.size()}) {
        ChoiceUser pushed{&choice, height, {}};
        const Rows push = ChosenPush(file, options, &pushed, piece);
        ASSERT_EQ(push.result, OFSGIU_OK) << push.message;
        EXPECT_EQ(push.ys, expected.ys);
        EXPECT_EQ(push.rows, expected.rows);
      }
    }
  }
}

// The decoder gives any row, in any order, alone or in runs, into rows
// further apart than their width, as the full read gives it; and threads
// sharing one decoder get the same.
TEST_P(ChosenRows, DecoderGivesAnyRowInAnyOrder) {
  const Kind kind = GetParam();
  const uint32_t width = 67, height = 23;
  const std::vector<uint8_t> file = MakeFile(width, height, kind.channels, kind.bits, kind.storage);
  const ofsgiu_options options{};
  const Rows full = FullRead(file, options);
  ASSERT_EQ(full.result, OFSGIU_OK) << full.message;
  const ofsgiu_source source = ofsgiu_source_memory(file.data(), file.size());
  ofsgiu_error e{};
  ofsgiu_decoder* decoder = ofsgiu_decoder_open(&source, &options, &e);
  ASSERT_NE(decoder, nullptr) << e.message;
  ofsgiu_image shape{};
  ofsgiu_info info{};
  ASSERT_EQ(ofsgiu_decoder_shape(decoder, &shape, &info), OFSGIU_OK);
  EXPECT_EQ(shape.width, width);
  EXPECT_EQ(shape.height, height);
  EXPECT_EQ(shape.channels, kind.channels);
  EXPECT_EQ(shape.bits_per_sample, kind.bits);
  EXPECT_EQ(info.rle, kind.storage);
  const size_t rowBytes = full.rowBytes;
  const size_t stride = rowBytes + 6;
  std::vector<uint8_t> rows(stride * height, 0xA5);
  // Bottom up, one at a time.
  for (uint32_t y = height; y-- > 0;) {
    ASSERT_EQ(ofsgiu_decoder_rows(decoder, y, 1, rows.data() + y * stride, stride, &e), OFSGIU_OK)
        << e.message;
  }
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(std::vector<uint8_t>(rows.data() + y * stride, rows.data() + y * stride + rowBytes),
              full.rows[y])
        << "row " << y;
    // The gap between rows is not written.
    EXPECT_EQ(rows[y * stride + rowBytes], 0xA5);
  }
  // Runs of rows on four threads at once, each its own share.
  std::vector<uint8_t> shared(rowBytes * height, 0);
  std::vector<int> results(4, OFSGIU_OK);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t y = t * 3; y < height && results[t] == OFSGIU_OK; y += 12) {
        const uint32_t count = std::min<uint32_t>(3, height - y);
        results[t] =
            ofsgiu_decoder_rows(decoder, y, count, shared.data() + y * rowBytes, rowBytes, nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int result : results) EXPECT_EQ(result, OFSGIU_OK);
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(
        std::vector<uint8_t>(shared.data() + y * rowBytes, shared.data() + (y + 1) * rowBytes),
        full.rows[y])
        << "row " << y;
  }
  // Rows outside the image, and a stride too short for a row.
  EXPECT_EQ(ofsgiu_decoder_rows(decoder, height - 1, 2, rows.data(), stride, &e),
            OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_decoder_rows(decoder, 0, 0, rows.data(), stride, &e), OFSGIU_ERR_ARGUMENT);
  EXPECT_EQ(ofsgiu_decoder_rows(decoder, 0, 2, rows.data(), rowBytes - 1, &e), OFSGIU_ERR_ARGUMENT);
  ofsgiu_decoder_close(decoder);
}

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return std::to_string(info.param.channels) + "x" + std::to_string(info.param.bits) +
         (info.param.storage == OFSGIU_STORAGE_RLE ? "Rle" : "Verbatim");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChosenRows,
                         ::testing::Values(Kind{1, 8, 0}, Kind{2, 8, 1}, Kind{3, 8, 0},
                                           Kind{4, 8, 1}, Kind{1, 16, 1}, Kind{2, 16, 0},
                                           Kind{3, 16, 1}, Kind{4, 16, 0}, Kind{1, 8, 1},
                                           Kind{3, 8, 1}, Kind{1, 16, 0}, Kind{4, 16, 1}),
                         KindName);

void SetBe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  std::copy(bytes, bytes + 4, b->begin() + static_cast<std::ptrdiff_t>(at));
}

// Files a full read fails on, part way or at once: a chosen read of rows
// that are themselves sound, the chosen push and the decoder's opening fail
// with the full read's code and message.
TEST(ChosenRowsHostile, FailAsAFullReadFails) {
  const uint32_t width = 40, height = 12, channels = 3;
  const std::vector<uint8_t> rle = MakeFile(width, height, channels, 8, OFSGIU_STORAGE_RLE);
  const std::vector<uint8_t> verbatim =
      MakeFile(width, height, channels, 8, OFSGIU_STORAGE_VERBATIM);
  const size_t tables = 512 + 8 * size_t{height} * channels;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"tables cut short", std::vector<uint8_t>(rle.begin(), rle.begin() + tables - 9)});
  {
    // The bottom row of the last channel (file row 0) starts past the end.
    std::vector<uint8_t> f = rle;
    SetBe32(&f, 512 + 4 * (2 * height), static_cast<uint32_t>(f.size() + 10));
    cases.push_back({"a start past the end", f});
  }
  {
    // A length that runs past the end, in a row no choice below wants.
    std::vector<uint8_t> f = rle;
    const size_t at = 512 + 4 * (size_t{height} * channels + height - 1);
    SetBe32(&f, at, static_cast<uint32_t>(f.size()));
    cases.push_back({"a length past the end", f});
  }
  cases.push_back(
      {"verbatim cut short", std::vector<uint8_t>(verbatim.begin(), verbatim.end() - 30)});
  const Choice& few = kChoices[4];  // every third: never the top row (the file's row 11)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ofsgiu_options options{};
    const Rows full = FullRead(c.file, options);
    ASSERT_NE(full.result, OFSGIU_OK);
    ChoiceUser read{&few, height, {}};
    const Rows chosen = ChosenRead(c.file, options, &read);
    EXPECT_EQ(chosen.result, full.result);
    EXPECT_EQ(chosen.message, full.message);
    EXPECT_TRUE(chosen.ys.empty());
    ChoiceUser pushed{&few, height, {}};
    const Rows push = ChosenPush(c.file, options, &pushed, 100);
    EXPECT_EQ(push.result, full.result);
    EXPECT_EQ(push.message, full.message);
    const ofsgiu_source source = ofsgiu_source_memory(c.file.data(), c.file.size());
    ofsgiu_error e{};
    ofsgiu_decoder* decoder = ofsgiu_decoder_open(&source, &options, &e);
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(e.code, full.result);
    EXPECT_EQ(std::string(e.message), full.message);
    ofsgiu_decoder_close(decoder);
  }
}

// A row of packets that never fill it (a run of empty packets) fails with
// the bound a full read has, before any row; rows whose packets stop short
// are completed as a full read completes them.
TEST(ChosenRowsHostile, DamagedPacketsAreBounded) {
  const uint32_t width = 40, height = 6;
  std::vector<uint8_t> file = MakeFile(width, height, 1, 8, OFSGIU_STORAGE_RLE);
  // Row 2 from the top is file row 3: its packets replaced by empty ones.
  const uint32_t fileRow = height - 1 - 2;
  const uint32_t empties = 4 * width + 200;
  const uint32_t start = static_cast<uint32_t>(file.size());
  file.insert(file.end(), empties, 0x80);  // a literal of no samples
  file.push_back(0);
  SetBe32(&file, 512 + 4 * fileRow, start);
  SetBe32(&file, 512 + 4 * (height + fileRow), empties + 1);
  // Found before any row, whether or not the row is chosen.
  const Choice only2{"row 2", [](uint32_t y, uint32_t) { return y == 2; }};
  const Choice only4{"row 4", [](uint32_t y, uint32_t) { return y == 4; }};
  for (const Choice* choice : {&only2, &only4}) {
    SCOPED_TRACE(choice->name);
    ChoiceUser user{choice, height, {}};
    const Rows chosen = ChosenRead(file, ofsgiu_options{}, &user);
    EXPECT_EQ(chosen.result, OFSGIU_ERR_TRUNCATED);
    EXPECT_NE(chosen.message.find("too many empty packets"), std::string::npos) << chosen.message;
    EXPECT_EQ(FullRead(file, ofsgiu_options{}).message, chosen.message);
    EXPECT_TRUE(chosen.ys.empty());
  }
  const ofsgiu_source damaged = ofsgiu_source_memory(file.data(), file.size());
  ofsgiu_error opened{};
  EXPECT_EQ(ofsgiu_decoder_open(&damaged, nullptr, &opened), nullptr);
  EXPECT_NE(std::string(opened.message).find("too many empty packets"), std::string::npos);

  // Rows whose packets stop short: completed from the rows above, as a
  // full read completes them, whichever rows are chosen, up to 32 rows up.
  const uint32_t tall = 40;
  std::vector<uint8_t> chain = MakeFile(width, tall, 1, 8, OFSGIU_STORAGE_RLE);
  const uint32_t at = static_cast<uint32_t>(chain.size());
  chain.insert(chain.end(), {0x05, 9, 0x00});  // a run of 5 samples of 9, then the end
  for (uint32_t top = 1; top < tall; ++top) {
    const uint32_t row = tall - 1 - top;
    SetBe32(&chain, 512 + 4 * row, at);
    SetBe32(&chain, 512 + 4 * (tall + row), 3);
  }
  const Rows full = FullRead(chain, ofsgiu_options{});
  ASSERT_EQ(full.result, OFSGIU_OK) << full.message;
  // The top row's samples, carried down every row after its first 5.
  EXPECT_EQ(std::vector<uint8_t>(full.rows[tall - 1].begin() + 5, full.rows[tall - 1].end()),
            std::vector<uint8_t>(full.rows[0].begin() + 5, full.rows[0].end()));
  const ofsgiu_source source = ofsgiu_source_memory(chain.data(), chain.size());
  ofsgiu_error e{};
  ofsgiu_decoder* decoder = ofsgiu_decoder_open(&source, nullptr, &e);
  ASSERT_NE(decoder, nullptr) << e.message;
  std::vector<uint8_t> row(width);
  for (const uint32_t top : {1u, 2u, 20u, 32u}) {
    ASSERT_EQ(ofsgiu_decoder_rows(decoder, top, 1, row.data(), width, &e), OFSGIU_OK);
    EXPECT_EQ(row, full.rows[top]) << "row " << top;
  }
  // 33 rows and more below the one that completes them: zeros.
  for (const uint32_t top : {33u, tall - 1}) {
    ASSERT_EQ(ofsgiu_decoder_rows(decoder, top, 1, row.data(), width, &e), OFSGIU_OK);
    std::vector<uint8_t> expected(width, 0);
    std::fill(expected.begin(), expected.begin() + 5, 9);
    EXPECT_EQ(row, expected) << "row " << top;
  }
  ofsgiu_decoder_close(decoder);
  const Choice late{"row 30", [](uint32_t y, uint32_t) { return y == 30; }};
  ChoiceUser user30{&late, tall, {}};
  const Rows row30 = ChosenRead(chain, ofsgiu_options{}, &user30);
  ASSERT_EQ(row30.rows.size(), 1u);
  EXPECT_EQ(row30.rows[0], full.rows[30]);
}

// Every file of the hostile corpus: choosing every row is the full read
// (the same rows, code and message), and so are the decoder's rows, asked
// for in runs and alone from the bottom up; choosing some fails only as the
// full read does.
TEST(ChosenRowsHostile, TheHostileCorpus) {
  const Choice& all = kChoices[0];
  const Choice& few = kChoices[5];
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(SGI_CORPUS_DIR) / "hostile")) {
    const auto file = ReadBytes(entry.path().string());
    ASSERT_TRUE(file.has_value());
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    for (const int channels : {0, 4}) {
      ofsgiu_options options{};
      options.channels = channels;
      const Rows full = FullRead(*file, options);
      uint32_t height = 0;
      ofsgiu_info info{};
      const ofsgiu_source source = ofsgiu_source_memory(file->data(), file->size());
      if (ofsgiu_read_info(&source, &info, nullptr) == OFSGIU_OK) height = info.height;
      ChoiceUser every{&all, height, {}};
      const Rows chosenAll = ChosenRead(*file, options, &every);
      EXPECT_EQ(chosenAll.result, full.result);
      EXPECT_EQ(chosenAll.message, full.message);
      if (full.result == OFSGIU_OK) {
        EXPECT_EQ(chosenAll.rows, full.rows);
      }
      ChoiceUser some{&few, height, {}};
      const Rows chosenFew = ChosenRead(*file, options, &some);
      if (chosenFew.result != OFSGIU_OK) {
        EXPECT_EQ(chosenFew.result, full.result) << chosenFew.message;
      }
      ofsgiu_error e{};
      ofsgiu_decoder* decoder = ofsgiu_decoder_open(&source, &options, &e);
      if (decoder == nullptr) {
        EXPECT_EQ(e.code, full.result) << e.message;
      } else {
        ofsgiu_image shape{};
        ofsgiu_decoder_shape(decoder, &shape, nullptr);
        const size_t rowBytes = size_t{shape.width} * shape.channels * (shape.bits_per_sample / 8);
        std::vector<uint8_t> rows(rowBytes * shape.height);
        const int result = ofsgiu_decoder_rows(decoder, 0, shape.height, rows.data(), rowBytes, &e);
        EXPECT_EQ(result, full.result) << e.message;
        if (result == OFSGIU_OK && full.result == OFSGIU_OK) {
          std::vector<uint8_t> alone(rowBytes);
          for (uint32_t y = shape.height; y-- > 0;) {
            EXPECT_EQ(
                std::vector<uint8_t>(rows.data() + y * rowBytes, rows.data() + (y + 1) * rowBytes),
                full.rows[y]);
            ASSERT_EQ(ofsgiu_decoder_rows(decoder, y, 1, alone.data(), rowBytes, &e), OFSGIU_OK);
            EXPECT_EQ(alone, full.rows[y]) << "row " << y << " alone";
          }
        }
        ofsgiu_decoder_close(decoder);
      }
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace hostlibtest
