// The Qt image plug-in in the real Qt: QImageReader and QImageWriter find it
// in the build tree's plug-in folder (main names it), headless.
#include <gtest/gtest.h>
#include <ofsgiu/ofsgiu.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cstring>
#include <string>

#include "host_fixtures.h"

namespace {

namespace fs = std::filesystem;
using hostfixtures::Image;

const std::string kCorpus = SGI_CORPUS_DIR;
std::string kMade;  // this process's own files (ctest runs tests side by side)

// What Qt shows for a file of these channels and depth, and the channels
// that the library is asked for to give the same samples.
struct Shown {
  QImage::Format format;
  int channels;
};

Shown ShownAs(uint32_t channels, uint32_t bits) {
  const bool wide = bits == 16;
  if (channels == 1) return {wide ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8, 1};
  if (channels == 3) return {wide ? QImage::Format_RGBX64 : QImage::Format_RGB888, wide ? 4 : 3};
  return {wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888, 4};
}

std::optional<Image> LibraryRead(const std::string& path, int channels) {
  const ofsgiu_source source = ofsgiu_source_file(path.c_str());
  ofsgiu_options options{};
  options.channels = channels;
  ofsgiu_image image{};
  if (ofsgiu_read(&source, &options, &image, nullptr) != OFSGIU_OK) return std::nullopt;
  Image out{image.width, image.height, image.channels, image.bits_per_sample, {}};
  const auto* p = static_cast<const uint8_t*>(image.pixels);
  out.bytes.assign(
      p, p + size_t{image.width} * image.height * image.channels * (image.bits_per_sample / 8));
  ofsgiu_free_image(&image);
  return out;
}

// The QImage's samples without row padding, as `channels` samples a pixel.
Image FromQImage(const QImage& image, uint32_t channels, uint32_t bits) {
  Image out{uint32_t(image.width()), uint32_t(image.height()), channels, bits, {}};
  const size_t row = size_t(image.width()) * channels * (bits / 8);
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    out.bytes.insert(out.bytes.end(), line, line + row);
  }
  return out;
}

struct Header {
  uint32_t channels = 0, bits = 0;
};

Header HeaderOf(const std::string& path) {
  ofsgiu_info info{};
  const ofsgiu_source source = ofsgiu_source_file(path.c_str());
  if (ofsgiu_read_info(&source, &info, nullptr) != OFSGIU_OK) return {};
  return {info.channels, info.bits_per_sample};
}

// A device that cannot seek and hands out a few bytes a read, as a socket
// does, so that the plug-in's reads come in many pieces.
class Trickle : public QIODevice {
 public:
  explicit Trickle(QByteArray data) : data_(std::move(data)) {}
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return data_.size() - offset_ + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* out, qint64 size) override {
    const qint64 n = std::min<qint64>({size, 61, data_.size() - offset_});
    if (n <= 0) return offset_ >= data_.size() ? -1 : 0;
    std::memcpy(out, data_.constData() + offset_, size_t(n));
    offset_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 offset_ = 0;
};

// --- Reading: every valid file, from a file, from a buffer and from a
// device that trickles, with no name to go by, in Qt's format for its
// channels and depth, with the library's samples.

TEST(QtRead, GivesTheLibrarysPixelsInTheFilesOwnFormat) {
  for (const std::string& path : hostfixtures::ValidFiles(kCorpus, kMade)) {
    const Header header = HeaderOf(path);
    ASSERT_NE(header.channels, 0u) << path;
    const Shown shown = ShownAs(header.channels, header.bits);
    const auto expected = LibraryRead(path, shown.channels);
    ASSERT_TRUE(expected) << path;
    const auto bytes = testsupport::ReadFile(path);
    ASSERT_TRUE(bytes);
    QByteArray data(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
    for (const char* via : {"file", "buffer", "trickle"}) {
      SCOPED_TRACE(path + " from a " + via);
      QBuffer buffer(&data);
      Trickle trickle(data);
      trickle.open(QIODevice::ReadOnly);
      QImageReader reader;
      if (via == std::string("file")) {
        reader.setFileName(QString::fromStdString(path));
      } else {
        reader.setDevice(via == std::string("buffer") ? static_cast<QIODevice*>(&buffer)
                                                      : &trickle);
      }
      EXPECT_EQ(reader.format(), QByteArray("sgi"));
      EXPECT_EQ(reader.imageFormat(), shown.format);
      EXPECT_EQ(reader.size(), QSize(int(expected->width), int(expected->height)));
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
      EXPECT_EQ(image.format(), shown.format);
      EXPECT_TRUE(FromQImage(image, expected->channels, expected->bits) == *expected);
    }
  }
}

TEST(QtRead, FindsSgiByContentOnly) {
  const std::string path = kMade + "/unnamed.dat";
  fs::copy_file(kMade + "/lib-c2-b16-rle.sgi", path, fs::copy_options::overwrite_existing);
  EXPECT_EQ(QImageReader::imageFormat(QString::fromStdString(path)), QByteArray("sgi"));
  // A PNG under an SGI name is read as the PNG it is.
  QImage png(3, 2, QImage::Format_RGB888);
  png.fill(Qt::red);
  const QString fake = QString::fromStdString(kMade + "/png.sgi");
  ASSERT_TRUE(png.save(fake, "png"));
  QImageReader reader(fake);
  reader.setDecideFormatFromContent(true);
  EXPECT_EQ(reader.format(), QByteArray("png"));
}

TEST(QtRead, OptionsAreAnsweredTruthfully) {
  const QString path = QString::fromStdString(kMade + "/lib-wide.rgb");
  QImageReader reader(path);
  EXPECT_TRUE(reader.supportsOption(QImageIOHandler::Size));
  EXPECT_TRUE(reader.supportsOption(QImageIOHandler::ImageFormat));
  // A smaller size is decoded from the rows it shows (QtRead.ScaledSize...).
  EXPECT_TRUE(reader.supportsOption(QImageIOHandler::ScaledSize));
  EXPECT_FALSE(reader.supportsOption(QImageIOHandler::ClipRect));
  EXPECT_EQ(reader.size(), QSize(301, 2));
  reader.setScaledSize(QSize(30, 1));
  const QImage image = reader.read();
  EXPECT_EQ(image.size(), QSize(30, 1));
}

// The reduction the plug-in makes of a full read for a smaller size: one
// row of the file for each row (the one at its middle), each pixel the mean
// of the pixels of that row it covers.
Image Reduced(const Image& in, uint32_t width, uint32_t height) {
  Image out{width, height, in.channels, in.bits, {}};
  const size_t unit = in.bits / 8, n = in.channels;
  out.bytes.resize(size_t{width} * height * n * unit);
  for (uint64_t y = 0; y < height; ++y) {
    const uint64_t from = (2 * y + 1) * in.height / (2 * uint64_t{height});
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t first = x * in.width / width, end = (x + 1) * in.width / width;
      for (size_t c = 0; c < n; ++c) {
        uint64_t sum = 0;
        for (uint64_t i = first; i < end; ++i) {
          const size_t at = ((from * in.width + i) * n + c) * unit;
          uint16_t v = in.bytes[at];
          if (unit == 2) std::memcpy(&v, &in.bytes[at], 2);
          sum += v;
        }
        const uint16_t mean = uint16_t((sum + (end - first) / 2) / (end - first));
        const size_t at = ((y * width + x) * n + c) * unit;
        if (unit == 2) {
          std::memcpy(&out.bytes[at], &mean, 2);
        } else {
          out.bytes[at] = uint8_t(mean);
        }
      }
    }
  }
  return out;
}

// A scaled size: smaller in both directions, the image is reduced as it is
// decoded; larger in one, the reduced image is scaled by Qt to the rest;
// from a file and from a device that trickles.
TEST(QtRead, ScaledSizeIsReducedWhileDecoding) {
  struct Case {
    std::string file;
    QSize asked;
    QSize reduced;
  };
  const std::vector<Case> cases = {
      {kCorpus + "/valid/hopper.rgb", {48, 32}, {48, 32}},
      {kCorpus + "/valid/hopper.bw", {5, 128}, {5, 128}},
      {kMade + "/lib-c4-b16-rle.sgi", {9, 2}, {9, 2}},
      {kMade + "/lib-c2-b8-raw.sgi", {11, 3}, {11, 3}},
      {kMade + "/lib-c3-b16-raw.sgi", {36, 1}, {36, 1}},
      {kMade + "/lib-wide.rgb", {100, 6}, {100, 2}},  // taller than the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Header header = HeaderOf(c.file);
    const Shown shown = ShownAs(header.channels, header.bits);
    const auto full = LibraryRead(c.file, shown.channels);
    ASSERT_TRUE(full);
    const Image reduced = Reduced(*full, uint32_t(c.reduced.width()), uint32_t(c.reduced.height()));
    const auto bytes = testsupport::ReadFile(c.file);
    QByteArray data(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
    for (const bool trickled : {false, true}) {
      Trickle trickle(data);
      trickle.open(QIODevice::ReadOnly);
      QImageReader reader;
      if (trickled) {
        reader.setDevice(&trickle);
      } else {
        reader.setFileName(QString::fromStdString(c.file));
      }
      reader.setScaledSize(c.asked);
      const QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
      ASSERT_EQ(image.size(), c.asked);
      EXPECT_EQ(image.format(), shown.format);
      if (c.asked == c.reduced) {
        EXPECT_TRUE(FromQImage(image, full->channels, full->bits) == reduced);
      } else {
        QImage small(int(reduced.width), int(reduced.height), shown.format);
        const size_t row = size_t{reduced.width} * reduced.channels * (reduced.bits / 8);
        for (int y = 0; y < small.height(); ++y)
          std::memcpy(small.scanLine(y), reduced.bytes.data() + size_t(y) * row, row);
        const QImage expected =
            small.scaled(c.asked, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_TRUE(FromQImage(image, full->channels, full->bits) ==
                    FromQImage(expected, full->channels, full->bits));
      }
    }
  }
}

// --- Hostile files: no image where the library refuses the file (never a
// partial one), the library's pixels where it reads it.

TEST(QtRead, HostileFilesFailOrMatchTheLibrary) {
  const auto files = hostfixtures::HostileFiles(kCorpus);
  if (files.empty()) GTEST_SKIP() << "no corpus in " << kCorpus;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Header header = HeaderOf(path);
    QImageReader reader(QString::fromStdString(path), "sgi");
    const QImage image = reader.read();
    const Shown shown = ShownAs(header.channels, header.bits);
    const auto expected = header.channels ? LibraryRead(path, shown.channels) : std::nullopt;
    if (!expected) {
      EXPECT_TRUE(image.isNull());
      continue;
    }
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_TRUE(FromQImage(image, expected->channels, expected->bits) == *expected);
  }
}

// --- Writing: each of Qt's formats at 8 and 16 bits, both storages, read
// back exactly by the library and by ImageMagick, and by Qt again.

struct WriteCase {
  QImage::Format format;
  uint32_t channels, bits;  // of the file
};

QImage MakeQImage(QImage::Format format, uint32_t channels, uint32_t bits) {
  // Samples of the file's layout, laid into Qt's (RGBX64 with X = 65535).
  const Image samples = hostfixtures::Pattern(29, 4, channels, bits);
  QImage image(29, 4, format);
  const size_t bytes = bits / 8;
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    const uint8_t* in = &samples.bytes[size_t(y) * 29 * channels * bytes];
    if (format == QImage::Format_RGBX64) {
      auto* out = reinterpret_cast<quint16*>(line);
      for (int x = 0; x < 29; ++x) {
        std::memcpy(&out[4 * x], &in[size_t(x) * 6], 6);
        out[4 * x + 3] = 0xffff;
      }
    } else {
      std::memcpy(line, in, 29 * channels * bytes);
    }
  }
  return image;
}

TEST(QtWrite, ReadsBackExactly) {
  const WriteCase cases[] = {{QImage::Format_Grayscale8, 1, 8}, {QImage::Format_Grayscale16, 1, 16},
                             {QImage::Format_RGB888, 3, 8},     {QImage::Format_RGBX64, 3, 16},
                             {QImage::Format_RGBA8888, 4, 8},   {QImage::Format_RGBA64, 4, 16}};
  for (const WriteCase& c : cases) {
    for (int compression : {0, 1}) {
      SCOPED_TRACE("Qt format " + std::to_string(int(c.format)) + " compression " +
                   std::to_string(compression));
      const QImage image = MakeQImage(c.format, c.channels, c.bits);
      const std::string path = kMade + "/written.sgi";
      QImageWriter writer(QString::fromStdString(path), "sgi");
      EXPECT_TRUE(writer.supportsOption(QImageIOHandler::CompressionRatio));
      writer.setCompression(compression);
      ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
      ofsgiu_info info{};
      const ofsgiu_source source = ofsgiu_source_file(path.c_str());
      ASSERT_EQ(ofsgiu_read_info(&source, &info, nullptr), OFSGIU_OK);
      EXPECT_EQ(info.rle, compression);
      EXPECT_EQ(info.channels, c.channels);
      EXPECT_EQ(info.bits_per_sample, c.bits);
      const Image expected = hostfixtures::Pattern(29, 4, c.channels, c.bits);
      const auto back = hostfixtures::LibraryRead(path);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == expected);
      const auto magick = hostfixtures::MagickSamples(path, c.channels, c.bits, path);
      ASSERT_TRUE(magick) << "ImageMagick could not read " << path;
      EXPECT_TRUE(*magick == expected.bytes);
      QImage again(QString::fromStdString(path));
      EXPECT_EQ(again.format(), c.format);
      EXPECT_TRUE(again == image);
    }
  }
}

TEST(QtWrite, OtherFormatsAreConvertedToTheNearestFile) {
  QImage argb(5, 3, QImage::Format_ARGB32);
  argb.fill(QColor(10, 20, 30, 40));
  QImage rgb32(5, 3, QImage::Format_RGB32);
  rgb32.fill(QColor(200, 100, 50));
  QImage rgb30(5, 3, QImage::Format_RGB30);
  rgb30.fill(QColor(200, 100, 50));
  const struct {
    QImage image;
    uint32_t channels, bits;
  } cases[] = {{argb, 4, 8}, {rgb32, 3, 8}, {rgb30, 3, 16}};
  for (const auto& c : cases) {
    const std::string path = kMade + "/converted.sgi";
    ASSERT_TRUE(c.image.save(QString::fromStdString(path), "sgi"));
    ofsgiu_info info{};
    const ofsgiu_source source = ofsgiu_source_file(path.c_str());
    ASSERT_EQ(ofsgiu_read_info(&source, &info, nullptr), OFSGIU_OK);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bits_per_sample, c.bits);
    const QImage back(QString::fromStdString(path));
    EXPECT_EQ(back.pixelColor(4, 2).rgba(), c.image.pixelColor(4, 2).rgba());
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // The build tree's plug-in first (Qt has none of its own for SGI).
  QCoreApplication::addLibraryPath(QStringLiteral(QT_PLUGIN_ROOT));
  kMade = std::string(MADE_DIR) + "/" + std::to_string(getpid());
  std::string reason;
  if (!hostfixtures::MakeFiles(kMade, &reason)) {
    std::fprintf(stderr, "qt6_test: %s\n", reason.c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(kMade);
  return result;
}
