// A small Qt program: `show FILE` opens an SGI file with QImageReader and
// shows it in a window at the screen's top left corner, saying "shown" once
// it is on the screen; `card BITS FILE` writes a test card with libofsgiu;
// `check SCREENSHOT FILE` compares the screenshot's top left corner with
// the file's pixels as libofsgiu reads them at 8 bits.
#include <ofsgiu/ofsgiu.h>

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_fixtures.h"

namespace {

int Show(const char* path) {
  QImageReader reader(QString::fromLocal8Bit(path));
  const QImage image = reader.read();
  if (image.isNull()) {
    std::fprintf(stderr, "sgi_viewer: %s: %s\n", path, qPrintable(reader.errorString()));
    return 1;
  }
  QLabel label;
  label.setWindowFlags(Qt::FramelessWindowHint);
  label.setContentsMargins(0, 0, 0, 0);
  label.setPixmap(QPixmap::fromImage(image));
  label.setFixedSize(image.size());
  label.move(0, 0);
  label.show();
  // Said once the window has been painted; the test takes the screenshot.
  QTimer::singleShot(500, [] {
    std::printf("shown\n");
    std::fflush(stdout);
  });
  QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
  return QApplication::exec();
}

int Card(int bits, const char* path) {
  const hostfixtures::Image card = hostfixtures::Pattern(64, 48, 3, uint32_t(bits));
  return hostfixtures::LibraryWrite(card, path, true) ? 0 : 1;
}

int Check(const char* shot, const char* path) {
  const QImage screen = QImage(QString::fromLocal8Bit(shot)).convertToFormat(QImage::Format_RGB888);
  const ofsgiu_source source = ofsgiu_source_file(path);
  ofsgiu_options options{};
  options.depth = 8;
  options.channels = 3;
  ofsgiu_image image{};
  ofsgiu_error error{};
  if (ofsgiu_read(&source, &options, &image, &error) != OFSGIU_OK) {
    std::fprintf(stderr, "sgi_viewer: %s\n", error.message);
    return 1;
  }
  int differ = 0, worst = 0;
  if (screen.width() < int(image.width) || screen.height() < int(image.height)) {
    differ = -1;
  } else {
    const auto* pixels = static_cast<const uint8_t*>(image.pixels);
    for (uint32_t y = 0; y < image.height; ++y) {
      const uchar* line = screen.constScanLine(int(y));
      for (uint32_t i = 0; i < image.width * 3; ++i) {
        const int d = std::abs(int(line[i]) - int(pixels[size_t(y) * image.width * 3 + i]));
        worst = std::max(worst, d);
        differ += d != 0;
      }
    }
  }
  ofsgiu_free_image(&image);
  if (differ < 0) {
    std::fprintf(stderr, "sgi_viewer: the screenshot is smaller than the image\n");
    return 1;
  }
  std::printf("%d samples differ, by at most %d\n", differ, worst);
  // Qt rounds 16-bit samples to the 24-bit screen as the library does.
  return differ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) {
    QApplication app(argc, argv);
    QCoreApplication::addLibraryPath(QStringLiteral(QT_PLUGIN_ROOT));
    return Show(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "card") == 0) return Card(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return Check(argv[2], argv[3]);
  std::fprintf(stderr, "usage: sgi_viewer show FILE | card BITS FILE | check SCREENSHOT FILE\n");
  return 2;
}
