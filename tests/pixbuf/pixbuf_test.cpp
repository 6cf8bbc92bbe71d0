// The SGI loader through gdk-pixbuf, as applications use it: registered by
// the private loaders.cache in GDK_PIXBUF_MODULE_FILE, with the MIME type in
// the private database in XDG_DATA_DIRS (both set by main, below).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"

namespace {

namespace fs = std::filesystem;

// Pixels as gdk-pixbuf holds them, without row padding.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 or 4
  // Row after row with no padding between, width * channels * height bytes in total, so two images
  // with different strides can still be compared.
  std::vector<uint8_t> samples;
  // Compares the dimensions and channel count as well as the samples, so a 2 x 8 and an 8 x 2
  // image holding the same bytes differ.
  bool operator==(const Pixels&) const = default;
};

// What a read gives: pixels, or the failure's message.
struct Outcome {
  // Empty means the read failed, and error then says why; tests compare this field directly, and
  // two empty values count as equal.
  std::optional<Pixels> pixels;
  std::string error;
};

// Copies the pixels out and leaves the caller's reference alone, so the result outlives the pixbuf
// or the loader that owns it.
Pixels FromPixbuf(GdkPixbuf* pixbuf) {
  Pixels p;
  p.width = gdk_pixbuf_get_width(pixbuf);
  p.height = gdk_pixbuf_get_height(pixbuf);
  p.channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const uint8_t* data = gdk_pixbuf_read_pixels(pixbuf);
  // The bytes of a row that carry samples: 37 pixels of 3 channels make 111, whatever the stride.
  // Copying whole strides would bring padding into the comparison and could run past the last row,
  // which need not be padded.
  const size_t row = static_cast<size_t>(p.width) * p.channels;
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* r = data + static_cast<size_t>(y) * stride;
    p.samples.insert(p.samples.end(), r, r + row);
  }
  return p;
}

// A PAM as sgitool writes it, widened to what a pixbuf holds: gray to RGB,
// gray and alpha to RGBA.
std::optional<Pixels> ReadPam(const std::string& path) {
  auto bytes = testsupport::ReadFile(path);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  const size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
  int width = 0, height = 0, depth = 0;
  // The text between the magic and ENDHDR, read as pairs of words; keys other than the three below
  // are read and ignored.
  std::istringstream header(text.substr(3, end - 3));
  std::string key;
  while (header >> key) {
    std::string value;
    header >> value;
    if (key == "WIDTH") width = std::stoi(value);
    if (key == "HEIGHT") height = std::stoi(value);
    if (key == "DEPTH") depth = std::stoi(value);
  }
  // 7 is the length of "ENDHDR\n", so s points at the first sample.
  const uint8_t* s = bytes->data() + end + 7;
  const size_t count = static_cast<size_t>(width) * height;
  // The data must be exactly one byte per sample with nothing left over, which also keeps the loop
  // below inside the buffer. A missing DEPTH leaves 0 and is refused here.
  if (depth < 1 || depth > 4 || bytes->size() - (end + 7) != count * depth) return std::nullopt;
  // Even depths carry alpha: 1 and 3 become 3 channels, 2 and 4 become 4.
  Pixels p{width, height, depth % 2 == 0 ? 4 : 3, {}};
  p.samples.reserve(count * p.channels);
  for (size_t i = 0; i < count; ++i, s += depth) {
    const int color = depth <= 2 ? 1 : 3;
    // For gray the one color sample is repeated, so a depth 2 pixel (g, a) comes out as g, g, g,
    // a.
    for (int c = 0; c < 3; ++c) p.samples.push_back(s[color == 1 ? 0 : c]);
    if (p.channels == 4) p.samples.push_back(s[depth - 1]);
  }
  return p;
}

struct Ran {
  // The exit code, 128 plus the signal number if a signal ended the process, or -1 if it could not
  // be started.
  int status = -1;
  // What the process wrote to stderr, or GLib's message when the start itself failed.
  std::string err;
};

// Runs a program to its end and gathers stderr, while stdout is discarded. The environment is
// inherited, so children see the variables main sets.
Ran Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the synchronous call; the cast is there
  // because GLib takes a non-const array.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Ran run;
  gchar* err = nullptr;
  GError* error = nullptr;
  int wait = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
                    nullptr, nullptr, nullptr, &err, &wait, &error)) {
    run.err = error->message;
    g_error_free(error);
    return run;
  }
  run.err = err ? err : "";
  g_free(err);
  // A crash must not look like an ordinary failure code: signal 11, for example, gives 139.
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  return run;
}

// A fresh directory that is deleted with its contents when the object goes out of scope, so
// results must be read into memory before that.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/pixbuf-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// What sgitool makes of a file: PAM pixels, or its failure.
Outcome ThroughTool(const std::string& path, const TempDir& dir) {
  const std::string out = dir / "tool.pam";
  fs::remove(out);
  // At 8 bits, 16-bit samples rounded as the library rounds them.
  const Ran run = Spawn({SGITOOL, "convert", "--depth", "8", path, out});
  Outcome o;
  if (run.status == 0) {
    o.pixels = ReadPam(out);
    if (!o.pixels) o.error = "sgitool wrote an unreadable PAM";
  } else {
    o.error = run.err.empty() ? "sgitool failed" : run.err;
  }
  return o;
}

// What the loader gives for these bytes: the library's read at 8 bits, at
// the pixbuf's channels (RGB, or RGBA where the file has alpha), or the
// library's reason for refusing them, without the name it gives them.
struct Expected {
  std::optional<Pixels> pixels;
  std::string reason;
  uint32_t bits = 8;  // of the file's samples
};

Expected FromLibrary(const std::vector<uint8_t>& bytes) {
  Expected out;
  ofsgiu_error e{};
  const ofsgiu_source source = ofsgiu_source_memory(bytes.data(), bytes.size());
  ofsgiu_info info{};
  if (ofsgiu_read_info(&source, &info, &e) != OFSGIU_OK) {
    out.reason = e.message + e.reason_offset;
    return out;
  }
  out.bits = info.bits_per_sample;
  ofsgiu_options options{};
  options.depth = 8;
  options.channels = info.channels <= 1 || info.channels == 3 ? 3 : 4;
  ofsgiu_image image{};
  if (ofsgiu_read(&source, &options, &image, &e) != OFSGIU_OK) {
    out.reason = e.message + e.reason_offset;
    return out;
  }
  Pixels p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.channels = static_cast<int>(image.channels);
  const auto* samples = static_cast<const uint8_t*>(image.pixels);
  p.samples.assign(samples, samples + size_t{image.width} * image.height * image.channels);
  ofsgiu_free_image(&image);
  out.pixels = p;
  return out;
}

// Records the loader's signals: size asked, prepared once, then updates.
struct Signals {
  int sized = 0;
  int prepared = 0;
  int prepared_width = 0;
  int prepared_height = 0;
  // Updates that arrive while prepared is still 0; OnUpdated counts them and does not touch
  // rows_updated, which has no size yet.
  int updates_before_prepared = 0;
  // One flag per row, sized by OnPrepared and set by OnUpdated; a flag still false at the end is a
  // row that was never announced.
  std::vector<bool> rows_updated;
  bool update_out_of_range = false;
};

void OnSize(GdkPixbufLoader*, int, int, gpointer data) { ++static_cast<Signals*>(data)->sized; }

// The loader's pixbuf exists by the time of this signal, so its real size, after any scaling, is
// taken from it here. Sizing rows_updated here is what lets OnUpdated check its ranges.
void OnPrepared(GdkPixbufLoader* loader, gpointer data) {
  auto* s = static_cast<Signals*>(data);
  ++s->prepared;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  s->prepared_width = gdk_pixbuf_get_width(pixbuf);
  s->prepared_height = gdk_pixbuf_get_height(pixbuf);
  s->rows_updated.assign(static_cast<size_t>(s->prepared_height), false);
}

void OnUpdated(GdkPixbufLoader*, int x, int y, int width, int height, gpointer data) {
  auto* s = static_cast<Signals*>(data);
  if (s->prepared == 0) {
    ++s->updates_before_prepared;
    return;
  }
  // Updates must span full rows. y and height are checked for negative values before the cast to
  // size_t; with 128 rows, y 100 and height 28 fit, while height 29 reaches 129 and is out of
  // range.
  if (x != 0 || y < 0 || height < 0 || width != s->prepared_width ||
      static_cast<size_t>(y) + height > s->rows_updated.size()) {
    s->update_out_of_range = true;
    return;
  }
  for (int r = y; r < y + height; ++r) s->rows_updated[static_cast<size_t>(r)] = true;
}

// Feeds `bytes` to an SGI loader in pieces of the sizes `next` gives.
template <typename Next>
Outcome ThroughLoader(const std::vector<uint8_t>& bytes, Next next, Signals* signals = nullptr,
                      int want_width = 0, int want_height = 0) {
  GError* error = nullptr;
  // Naming the type skips detection by content, so bytes that are not SGI still reach the SGI
  // loader and get its own error.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("sgi", &error);
  Outcome o;
  if (!loader) {
    o.error = error->message;
    g_error_free(error);
    return o;
  }
  // The size has to be set before any data is written, since gdk-pixbuf ignores it once
  // size-prepared has been emitted.
  if (want_width > 0) gdk_pixbuf_loader_set_size(loader, want_width, want_height);
  // Connected before the first write, because the signals may fire during any write.
  if (signals) {
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSize), signals);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), signals);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), signals);
  }
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size();) {
    // The last piece is cut to what remains, so SIZE_MAX means everything in one write. next must
    // return at least 1: a zero would leave at where it is and the loop would not end.
    const size_t n = std::min(next(), bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error);
    at += n;
  }
  // A failed write has closed the loader already.
  if (ok)
    ok = gdk_pixbuf_loader_close(loader, &error);
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    // The loader owns this pixbuf, so the copy has to be made before the unref below.
    o.pixels = FromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    o.error = error ? error->message : "failed without a message";
    if (error) g_error_free(error);
  }
  g_object_unref(loader);
  return o;
}

// Lets gdk-pixbuf choose the loader itself, unlike ThroughLoader. The pixbuf belongs to this
// function and is released once copied.
Outcome ThroughFile(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  Outcome o;
  if (pixbuf) {
    o.pixels = FromPixbuf(pixbuf);
    g_object_unref(pixbuf);
  } else {
    o.error = error ? error->message : "failed without a message";
    if (error) g_error_free(error);
  }
  return o;
}

// Paths relative to SGI_CORPUS_DIR, which become the parameters of the Corpus tests.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const auto& row : testsupport::ReadManifest(SGI_CORPUS_DIR)) files.push_back(row.file);
  return files;
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// --- Every corpus file, valid and hostile, read by gdk-pixbuf as sgitool
// reads it: the same pixels, or a failure with the library's reason.
class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, ReadsAsSgitoolDoes) {
  const std::string path = std::string(SGI_CORPUS_DIR) + "/" + GetParam();
  const auto bytes = testsupport::ReadFile(path);
  ASSERT_TRUE(bytes) << path;
  TempDir dir;
  const Outcome tool = ThroughTool(path, dir);
  const Expected library = FromLibrary(*bytes);
  const std::string& reason = library.reason;
  ASSERT_EQ(tool.pixels.has_value(), reason.empty())
      << "the library and sgitool disagree: " << reason << " / " << tool.error;
  if (tool.pixels) {
    // sgitool at --depth 8 rounds 16-bit samples as the library does.
    ASSERT_EQ(tool.pixels->samples.size(), library.pixels->samples.size());
    int most = 0;
    for (size_t i = 0; i < tool.pixels->samples.size(); ++i) {
      most = std::max(most, std::abs(tool.pixels->samples[i] - library.pixels->samples[i]));
    }
    EXPECT_EQ(most, 0);
  }
  const std::optional<Pixels>& expected = library.pixels;

  // By name, the format recognised from the content.
  const Outcome file = ThroughFile(path);
  EXPECT_EQ(file.pixels, expected) << file.error;
  if (!expected && bytes->size() >= 2 && (*bytes)[0] == 0x01 && (*bytes)[1] == 0xda) {
    EXPECT_NE(file.error.find(reason), std::string::npos) << file.error;
  }

  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(GetParam())));
  struct Way {
    const char* name;
    std::function<size_t()> next;
  };
  const Way ways[] = {
      {"whole", [] { return SIZE_MAX; }},
      {"1-byte chunks", [] { return size_t{1}; }},
      {"random chunks", [&] { return std::uniform_int_distribution<size_t>(1, 3000)(random); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Signals signals;
    const Outcome o = ThroughLoader(*bytes, way.next, &signals);
    EXPECT_EQ(o.pixels, expected) << o.error;
    if (expected) {
      // Prepared once, before any update; every row updated.
      EXPECT_EQ(signals.sized, 1);
      EXPECT_EQ(signals.prepared, 1);
      EXPECT_EQ(signals.updates_before_prepared, 0);
      EXPECT_FALSE(signals.update_out_of_range);
      EXPECT_EQ(std::count(signals.rows_updated.begin(), signals.rows_updated.end(), false), 0);
    } else {
      EXPECT_EQ(o.error, reason);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(CorpusFiles()), TestName);
// An empty corpus produces no parameters, which googletest would otherwise report as a failing
// test.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

std::string CorpusPath(const char* name) { return std::string(SGI_CORPUS_DIR) + "/" + name; }

// A macro because GTEST_SKIP returns from the function it stands in, so it must be used directly
// in a test body. One file stands for the whole corpus.
#define REQUIRE_CORPUS() \
  if (!fs::exists(CorpusPath("valid/hopper.rgb"))) GTEST_SKIP() << "no corpus in " SGI_CORPUS_DIR
#define CHECKED(call) ASSERT_TRUE(call)

// Uses EXPECT because ASSERT cannot return from a function that yields a value. The result may be
// null, so callers check it, and they own the reference.
GdkPixbuf* Load(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  EXPECT_TRUE(pixbuf) << (error ? error->message : "");
  if (error) g_error_free(error);
  return pixbuf;
}

// --- Registration: the loader's facts as applications see them.
TEST(Registration, DeclaresTheFormat) {
  GdkPixbufFormat* sgi = nullptr;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (strcmp(name, "sgi") == 0) sgi = static_cast<GdkPixbufFormat*>(f->data);
    g_free(name);
  }
  // Only the list nodes are freed; the formats belong to gdk-pixbuf, so sgi remains valid.
  g_slist_free(formats);
  ASSERT_TRUE(sgi) << "no sgi loader in "
                   << (getenv("GDK_PIXBUF_MODULE_FILE") ? getenv("GDK_PIXBUF_MODULE_FILE") : "");
  EXPECT_TRUE(gdk_pixbuf_format_is_writable(sgi));
  // Joins a null-terminated list with single spaces and frees it, so the caller's list must not be
  // used again. The order of entries counts in the comparisons below.
  auto joined = [](gchar** list) {
    std::string s;
    for (gchar** p = list; *p; ++p) s += std::string(s.empty() ? "" : " ") + *p;
    g_strfreev(list);
    return s;
  };
  EXPECT_EQ(joined(gdk_pixbuf_format_get_mime_types(sgi)), "image/x-sgi image/x-rgb");
  EXPECT_EQ(joined(gdk_pixbuf_format_get_extensions(sgi)), "sgi rgb rgba bw int inta");
}

// The reduction the loader makes of a full read for a smaller size: one row
// of the image for each row (the one at its middle), each pixel the mean of
// the pixels of that row it covers.
Pixels Reduced(const Pixels& full, int width, int height) {
  Pixels out;
  out.width = width;
  out.height = height;
  out.channels = full.channels;
  const uint64_t fw = static_cast<uint64_t>(full.width), fh = static_cast<uint64_t>(full.height);
  const size_t n = static_cast<size_t>(full.channels);
  for (uint64_t y = 0; y < static_cast<uint64_t>(height); ++y) {
    const uint64_t from = (2 * y + 1) * fh / (2 * static_cast<uint64_t>(height));
    const uint8_t* row = full.samples.data() + from * fw * n;
    for (uint64_t x = 0; x < static_cast<uint64_t>(width); ++x) {
      const uint64_t first = x * fw / static_cast<uint64_t>(width);
      const uint64_t end = (x + 1) * fw / static_cast<uint64_t>(width);
      for (size_t c = 0; c < n; ++c) {
        uint64_t sum = 0;
        for (uint64_t i = first; i < end; ++i) sum += row[i * n + c];
        out.samples.push_back(static_cast<uint8_t>((sum + (end - first) / 2) / (end - first)));
      }
    }
  }
  return out;
}

GdkPixbuf* ToPixbuf(const Pixels& p) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, p.channels == 4, 8, p.width, p.height);
  const size_t row = static_cast<size_t>(p.width) * p.channels;
  for (int y = 0; y < p.height; ++y)
    memcpy(
        gdk_pixbuf_get_pixels(pixbuf) + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(pixbuf),
        p.samples.data() + y * row, row);
  return pixbuf;
}

// --- A viewer asking for a smaller size gets the image reduced as it is
// decoded, from only the rows it shows; where it asks for more than the
// image has in one direction, gdk-pixbuf scales the reduced image up.
TEST(Scaling, SmallerSizeIsReducedWhileDecoding) {
  REQUIRE_CORPUS();
  struct Case {
    const char* file;
    int width, height;  // asked for
    int reduced_width, reduced_height;
  };
  const Case cases[] = {
      {"valid/hopper.rgb", 48, 32, 48, 32},       // 128 x 128, verbatim
      {"valid/hopper.rgb", 200, 64, 128, 64},     // wider than the image
      {"valid/hopper.rgb", 128, 128, 128, 128},   // its own size
      {"valid/oiio-rle-16.sgi", 37, 41, 37, 41},  // 16-bit run-length
      {"valid/transparent.sgi", 17, 9, 17, 9},    // alpha
      {"valid/hopper.bw", 1, 1, 1, 1},            // gray, one pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    const auto bytes = testsupport::ReadFile(CorpusPath(c.file));
    ASSERT_TRUE(bytes);
    const Expected full = FromLibrary(*bytes);
    ASSERT_TRUE(full.pixels) << full.reason;
    const int fw = full.pixels->width, fh = full.pixels->height;
    const Pixels reduced =
        Reduced(*full.pixels, std::min(c.reduced_width, fw), std::min(c.reduced_height, fh));
    Pixels expected = reduced;
    if (reduced.width != c.width || reduced.height != c.height) {
      GdkPixbuf* small = ToPixbuf(reduced);
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(small, c.width, c.height, GDK_INTERP_BILINEAR);
      expected = FromPixbuf(scaled);
      g_object_unref(scaled);
      g_object_unref(small);
    }
    Signals signals;
    std::mt19937 random(7);
    const Outcome o = ThroughLoader(
        *bytes, [&] { return std::uniform_int_distribution<size_t>(1, 5000)(random); }, &signals,
        c.width, c.height);
    ASSERT_TRUE(o.pixels) << o.error;
    EXPECT_EQ(signals.prepared_width, c.width);
    EXPECT_EQ(signals.prepared_height, c.height);
    EXPECT_FALSE(signals.update_out_of_range);
    EXPECT_EQ(*o.pixels, expected);
  }

  const std::string path = CorpusPath("valid/hopper.rgb");
  GError* error = nullptr;
  GdkPixbuf* at_scale = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 50, -1, TRUE, &error);
  ASSERT_TRUE(at_scale) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(at_scale), 50);
  EXPECT_EQ(gdk_pixbuf_get_height(at_scale), 50);
  g_object_unref(at_scale);

  // The size alone, as file managers ask for it.
  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  ASSERT_TRUE(format);
  gchar* name = gdk_pixbuf_format_get_name(format);
  EXPECT_STREQ(name, "sgi");
  g_free(name);
  EXPECT_EQ(width, 128);
  EXPECT_EQ(height, 128);
}

// --- Bytes past the image are not gathered, and a header cannot make the
// loader gather without end.
TEST(Streaming, DecodesAsSoonAsTheFileIsComplete) {
  REQUIRE_CORPUS();
  auto bytes = *testsupport::ReadFile(CorpusPath("valid/hopper.rgb"));  // verbatim
  const size_t image_bytes = bytes.size();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("sgi", nullptr);
  Signals signals;
  g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), &signals);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), image_bytes, nullptr));
  // Complete: decoded before close.
  EXPECT_EQ(signals.prepared, 1);
  // 16 writes of 1 MiB follow the finished image; each must be accepted, and the pixels must not
  // change.
  const std::vector<uint8_t> junk(1 << 20, 0x5a);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, junk.data(), junk.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The lambda keeps the temporary directory alive just until the pixels have been read into
  // memory.
  const Outcome tool = [&] {
    TempDir dir;
    return ThroughTool(CorpusPath("valid/hopper.rgb"), dir);
  }();
  EXPECT_EQ(FromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader)), tool.pixels);
  g_object_unref(loader);
}

// A bare 512-byte header with one byte per sample and 16-bit fields stored high byte first: a
// width of 300 is stored as 01 2c. Callers append or resize to add the data.
std::vector<uint8_t> SgiHeader(int storage, int width, int height, int channels) {
  std::vector<uint8_t> h(512, 0);
  h[0] = 0x01, h[1] = 0xda, h[2] = static_cast<uint8_t>(storage), h[3] = 1;
  h[5] = 3;
  h[6] = static_cast<uint8_t>(width >> 8), h[7] = static_cast<uint8_t>(width);
  h[8] = static_cast<uint8_t>(height >> 8), h[9] = static_cast<uint8_t>(height);
  h[10] = static_cast<uint8_t>(channels >> 8), h[11] = static_cast<uint8_t>(channels);
  h[19] = 255;  // PIXMAX
  return h;
}

TEST(Streaming, HostileOffsetsEndTheLoadWithinTheLargestFile) {
  // Run-length 8 x 8 x 3 whose rows claim to lie 4 GiB into the file; a
  // stream of junk after it must be refused after a bounded amount (64 MiB,
  // far more than any file of that header), not gathered for ever.
  auto bytes = SgiHeader(1, 8, 8, 3);
  // One start and one length for each of 8 rows in 3 channels: 48 entries of 4 bytes, which makes
  // 704 bytes with the header.
  for (int i = 0; i < 2 * 8 * 3; ++i) {
    const uint8_t entry[4] = {0xff, 0xff, 0xff, 0x00};
    bytes.insert(bytes.end(), entry, entry + 4);
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("sgi", nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error));
  const std::vector<uint8_t> junk(4096, 0x80);
  size_t fed = bytes.size();
  bool refused = false;
  // The 256 MiB ceiling ends the loop even if the loader goes on accepting data.
  while (!refused && fed < (256u << 20)) {
    refused = !gdk_pixbuf_loader_write(loader, junk.data(), junk.size(), &error);
    fed += junk.size();
  }
  EXPECT_TRUE(refused);
  // fed also counts the chunk that was refused, so the limit leaves room for two chunks.
  EXPECT_LE(fed, (64u << 20) + 2 * junk.size());
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
      << error->message;
  g_error_free(error);
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
}

TEST(Errors, EveryFailureHasTheLibrarysMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    GdkPixbufError code;
  };
  auto truncated = SgiHeader(0, 64, 64, 3);
  truncated.resize(512 + 1000);
  auto no_channels = SgiHeader(0, 4, 4, 0);
  no_channels.resize(512 + 64);
  const Case cases[] = {
      {"not SGI", std::vector<uint8_t>(600, 'x'), GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
      {"shorter than a header", std::vector<uint8_t>{0x01, 0xda, 0, 1},
       GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
      {"truncated", truncated, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
      {"no channels", no_channels, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = FromLibrary(c.bytes).reason;
    ASSERT_FALSE(reason.empty());
    for (size_t chunk : {c.bytes.size(), size_t{1}}) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("sgi", nullptr);
      GError* error = nullptr;
      bool ok = true;
      for (size_t at = 0; ok && at < c.bytes.size(); at += chunk)
        ok = gdk_pixbuf_loader_write(loader, c.bytes.data() + at,
                                     std::min(chunk, c.bytes.size() - at), &error);
      if (ok) {
        EXPECT_FALSE(gdk_pixbuf_loader_close(loader, &error));
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message, reason);
      g_error_free(error);
      g_object_unref(loader);
    }
  }
}

// --- Saving: verbatim by default, run-length when asked, read back exactly.
GdkPixbuf* Pattern(bool alpha, int width, int height) {
  // The left half of each row holds one value per channel and the right half changes from pixel to
  // pixel, so run-length coding meets both runs and literals. At width 37, row 2 has 42 in channel
  // 1 for x 0 to 17. Larger sums wrap: x 36, y 22, c 2 gives 638, stored as 126.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int n = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = gdk_pixbuf_get_pixels(p) + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(p);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < n; ++c)
        row[x * n + c] =
            static_cast<uint8_t>(x < width / 2 ? 40 * c + y : (x * 7 + y * 13 + c * 50));
  }
  return p;
}

// --- A file cut short while gdk-pixbuf reads it: a GError or the whole
// image (if the read was done first), never a signal. The cut comes at a
// different moment in each round.
TEST(Errors, AFileCutWhileReadIsAnErrorNeverASignal) {
  const uint32_t width = 4096, height = 2048;
  std::vector<uint8_t> pixels(size_t{width} * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31 / 7);
  ofsgiu_image image{};
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.bits_per_sample = 8;
  image.pixels = pixels.data();
  void* bytes = nullptr;
  size_t size = 0;
  const ofsgiu_target memory = ofsgiu_target_memory(&bytes, &size);
  ASSERT_EQ(ofsgiu_write(&memory, &image, nullptr, nullptr), OFSGIU_OK);
  const std::vector<uint8_t> file(static_cast<uint8_t*>(bytes),
                                  static_cast<uint8_t*>(bytes) + size);
  ofsgiu_free(bytes);
  TempDir dir;
  const std::string path = dir / "cut.sgi";
  int errors = 0;
  for (int round = 0; round < 6; ++round) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(size));
    }
    std::thread cutter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
      fs::resize_file(path, 600);
    });
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    cutter.join();
    if (pixbuf) {
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(width));
      g_object_unref(pixbuf);
    } else {
      ASSERT_TRUE(error);
      ++errors;
      g_error_free(error);
    }
  }
  // The process is still here: no SIGBUS. Most rounds cut the file first.
  EXPECT_GT(errors, 0);
}

TEST(Saving, RoundTrips) {
  TempDir dir;
  struct Case {
    bool alpha;
    const char* compression;  // null: the default
    // The expected storage byte, at offset 2 of the file: 0 for verbatim, 1 for run-length.
    int storage;
  };
  const Case cases[] = {{false, nullptr, 0},
                        {true, nullptr, 0},
                        {false, "verbatim", 0},
                        {false, "rle", 1},
                        {true, "rle", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alpha ? "RGBA " : "RGB ") +
                 (c.compression ? c.compression : "default"));
    GdkPixbuf* image = Pattern(c.alpha, 37, 23);  // rows padded in the pixbuf
    const std::string path = dir / "out.sgi";
    GError* error = nullptr;
    ASSERT_TRUE(c.compression ? gdk_pixbuf_save(image, path.c_str(), "sgi", &error, "compression",
                                                c.compression, nullptr)
                              : gdk_pixbuf_save(image, path.c_str(), "sgi", &error, nullptr))
        << error->message;
    gchar* buffer = nullptr;
    gsize size = 0;
    ASSERT_TRUE(c.compression
                    ? gdk_pixbuf_save_to_buffer(image, &buffer, &size, "sgi", &error, "compression",
                                                c.compression, nullptr)
                    : gdk_pixbuf_save_to_buffer(image, &buffer, &size, "sgi", &error, nullptr))
        << error->message;
    const auto file = *testsupport::ReadFile(path);
    // Saving to a file and saving to memory must give identical bytes.
    EXPECT_EQ(file, std::vector<uint8_t>(buffer, buffer + size));
    g_free(buffer);
    ASSERT_GE(file.size(), 512u);
    EXPECT_EQ(file[2], c.storage);
    EXPECT_EQ(file[11], c.alpha ? 4 : 3);
    GdkPixbuf* back = Load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(FromPixbuf(back), FromPixbuf(image));
    g_object_unref(back);
    g_object_unref(image);
  }
}

TEST(Saving, RefusesUnknownOptions) {
  GdkPixbuf* image = Pattern(false, 4, 4);
  gchar* buffer = nullptr;
  gsize size = 0;
  for (auto [key, value] : {std::pair{"compression", "zip"}, std::pair{"quality", "90"}}) {
    // Declared inside the loop because GLib expects a null GError on entry to each call.
    GError* error = nullptr;
    EXPECT_FALSE(
        gdk_pixbuf_save_to_buffer(image, &buffer, &size, "sgi", &error, key, value, nullptr));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION))
        << error->message;
    g_error_free(error);
  }
  g_object_unref(image);
}

// --- The thumbnailer entry, run as a file manager runs it.
TEST(Thumbnailer, MakesAPngThumbnail) {
  REQUIRE_CORPUS();
  std::ifstream entry(THUMBNAILER_ENTRY);
  std::string line, exec;
  while (std::getline(entry, line))
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
  ASSERT_FALSE(exec.empty());
  TempDir dir;
  const std::string in = CorpusPath("valid/hopper.sgi");
  const std::string out = dir / "thumb.png";
  gchar* uri = g_filename_to_uri(in.c_str(), nullptr, nullptr);
  std::vector<std::string> argv;
  std::istringstream words(exec);
  // Fills in the fields as a file manager would: %s is the size, %u the input's URI and %o the
  // output path. Words are split at white space alone, so quoting in the entry is not interpreted.
  for (std::string w; words >> w;)
    argv.push_back(w == "%s" ? "32" : w == "%u" ? uri : w == "%o" ? out : w);
  g_free(uri);
  // When a library has to be preloaded, the command is run through env, which sets the variables
  // for that process alone; leak detection is turned off there.
  if (strlen(PRELOAD) > 0)
    argv.insert(argv.begin(), {"env", "LD_PRELOAD=" PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
  const Ran run = Spawn(argv);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto png = testsupport::ReadFile(out);
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  GdkPixbuf* thumb = Load(out);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 32);
  // The picture, not just a size: close to the image scaled down.
  GdkPixbuf* full = Load(in);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
  const Pixels a = FromPixbuf(thumb), b = FromPixbuf(small);
  ASSERT_EQ(a.channels, b.channels);
  // The mean difference per sample, since the thumbnail need not match the bilinear scaling
  // exactly. For 32 x 32 x 3 = 3072 samples, the total must stay below 36864.
  double difference = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) difference += std::abs(a.samples[i] - b.samples[i]);
  EXPECT_LT(difference / a.samples.size(), 12.0);
  g_object_unref(small);
  g_object_unref(full);
  g_object_unref(thumb);
}

// A small run-length file of a huge image: 32768 x 32768 RGBA (4 GiB of
// pixels, the most the library reads) in 1 MiB, its tables pointing every
// row of a channel at one of two shared rows, those of the top half at one
// value, the bottom half's at another.
std::vector<uint8_t> Bomb(uint32_t size, const uint8_t top[4], const uint8_t bottom[4]) {
  const uint32_t channels = 4;
  std::vector<uint8_t> file(512, 0);
  file[0] = 0x01, file[1] = 0xda, file[2] = 1, file[3] = 1, file[5] = 3;
  file[6] = static_cast<uint8_t>(size >> 8), file[7] = static_cast<uint8_t>(size);
  file[8] = static_cast<uint8_t>(size >> 8), file[9] = static_cast<uint8_t>(size);
  file[11] = channels;
  file[19] = 255;
  const size_t entries = size_t{size} * channels;
  file.resize(512 + 8 * entries);
  // Each shared row: runs of 127 samples, then the end.
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // start, length; [channel][half]
  for (uint32_t c = 0; c < channels; ++c) {
    for (const uint8_t* value : {bottom, top}) {
      const uint32_t start = static_cast<uint32_t>(file.size());
      for (uint32_t left = size; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, 127);
        file.push_back(static_cast<uint8_t>(n));
        file.push_back(value[c]);
        left -= n;
      }
      file.push_back(0);
      rows.emplace_back(start, static_cast<uint32_t>(file.size()) - start);
    }
  }
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t y = 0; y < size; ++y) {  // file rows from the bottom
      const auto& row = rows[2 * c + (y >= size / 2 ? 1 : 0)];
      put(512 + 4 * (size_t{c} * size + y), row.first);
      put(512 + 4 * (entries + size_t{c} * size + y), row.second);
    }
  }
  return file;
}

// --- The thumbnailer on that file, with less memory than the image's size
// (in address space, where no sanitizer needs its own): a thumbnail of the
// two halves' colours, at the cost of its own size.
TEST(Thumbnailer, AHugeImageCostsTheThumbnailsSizeOnly) {
  const uint8_t top[4] = {200, 40, 10, 255}, bottom[4] = {5, 90, 250, 128};
  const std::vector<uint8_t> bytes = Bomb(32768, top, bottom);
  ASSERT_LE(bytes.size(), size_t{1100} << 10);
  TempDir dir;
  const std::string in = dir / "huge.sgi";
  const std::string out = dir / "thumb.png";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  gchar* uri = g_filename_to_uri(in.c_str(), nullptr, nullptr);
  std::vector<std::string> argv = {"gdk-pixbuf-thumbnailer", "-s", "64", uri, out};
  g_free(uri);
  if (strlen(PRELOAD) > 0) {
    argv.insert(argv.begin(), {"env", "LD_PRELOAD=" PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
  } else {
    // 1 GiB of address space: a quarter of the image's pixels.
    argv.insert(argv.begin(), {"prlimit", "--as=1073741824", "--"});
  }
  const Ran run = Spawn(argv);
  ASSERT_EQ(run.status, 0) << run.err;
  GdkPixbuf* thumb = Load(out);
  ASSERT_TRUE(thumb);
  const Pixels p = FromPixbuf(thumb);
  g_object_unref(thumb);
  ASSERT_EQ(p.width, 64);
  ASSERT_EQ(p.height, 64);
  ASSERT_EQ(p.channels, 4);
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* want = y < p.height / 2 ? top : bottom;
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* got = &p.samples[(static_cast<size_t>(y) * p.width + x) * 4];
      ASSERT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(want, want + 4))
          << "at " << x << ", " << y;
    }
  }
}

// --- The MIME database knows SGI files by content and by every extension.
TEST(Mime, RecognisesSgiFiles) {
  REQUIRE_CORPUS();
  TempDir dir;
  struct Case {
    const char* source;  // null: not SGI
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"valid/hopper.bw", "gray.bw", "image/x-sgi"},
      {"valid/hopper.rgb", "picture.int", "image/x-sgi"},
      {"valid/hopper.sgi", "no-extension", "image/x-sgi"},
      {"valid/hopper.bw", "gray.rgb", "image/x-sgi"},
      {"valid/hopper.rgb", "picture.inta", "image/x-sgi"},
      {"valid/hopper.rgb", "picture.rgba", "image/x-sgi"},
      {nullptr, "text-without-extension", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.source) {
      fs::copy_file(CorpusPath(c.source), path);
    } else {
      // The stream is a temporary, closed at the end of this statement, so the text is on disk
      // before the type is queried.
      std::ofstream(path) << "plain words, not an image\n";
    }
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &error);
    ASSERT_TRUE(info) << error->message;
    EXPECT_STREQ(g_file_info_get_content_type(info), c.type);
    g_object_unref(info);
    g_object_unref(file);
  }
}

}  // namespace

// The variables are set before any test runs, and with overwriting on, so values from the caller's
// environment do not count. XDG_DATA_HOME is replaced as well, because a user's own MIME database
// there could change the answers.
int main(int argc, char** argv) {
  // Before gdk-pixbuf or GIO read them.
  setenv("GDK_PIXBUF_MODULE_FILE", PIXBUF_MODULE_FILE, 1);
  setenv("XDG_DATA_DIRS", PIXBUF_DATA_DIRS, 1);
  setenv("XDG_DATA_HOME", PIXBUF_TEST_HOME "/share", 1);
  setenv("XDG_CACHE_HOME", PIXBUF_TEST_HOME "/cache", 1);
  setenv("GIO_USE_VFS", "local", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
