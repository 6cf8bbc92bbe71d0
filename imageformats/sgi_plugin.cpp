#include "sgi_plugin.h"

#include <ofsgiu/ofsgiu.h>

#include <QIODevice>
#include <QImage>
#include <QVariant>
#include <QtGlobal>
#include <cstring>
#include <vector>

namespace {

constexpr qint64 kHeaderBytes = 512;
constexpr qint64 kChunk = qint64{256} << 10;

// The header in the device's next bytes, without moving it.
bool PeekInfo(QIODevice* device, ofsgiu_info* info) {
  if (!device || !device->isReadable()) return false;
  // A sequential device may give less than asked at a time: peek again
  // while more comes.
  QByteArray head = device->peek(kHeaderBytes);
  for (qsizetype before = -1; head.size() < kHeaderBytes && head.size() > before;) {
    before = head.size();
    head = device->peek(kHeaderBytes);
  }
  if (head.isEmpty()) return false;
  const ofsgiu_source source = ofsgiu_source_memory(head.constData(), size_t(head.size()));
  return ofsgiu_read_info(&source, info, nullptr) == OFSGIU_OK;
}

// How a file is shown: Qt's format and the channels asked of the library.
// Two channels (gray and alpha) and five or more become RGBA; three 16-bit
// channels RGBX, the library adding alpha as the largest sample.
struct Layout {
  QImage::Format format;
  int channels;
};

Layout LayoutOf(const ofsgiu_info& info) {
  const bool wide = info.bits_per_sample == 16;
  if (info.channels == 1) return {wide ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8, 1};
  if (info.channels == 3)
    return {wide ? QImage::Format_RGBX64 : QImage::Format_RGB888, wide ? 4 : 3};
  return {wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888, 4};
}

// A read into an image of the file's size, or (for a smaller scaled size)
// of the smaller size in each direction: one row of the file for each of
// its rows (the one at its middle), each pixel the mean of the pixels of
// that row it covers, so that only the rows shown are decoded.
struct ReadState {
  QImage::Format format;
  QSize size;  // of the image made
  size_t rowBytes = 0;
  uint32_t width = 0, height = 0, channels = 0, bytes = 1;  // of the file's rows
  int rowsDone = 0;
  QImage image;
};

bool Reduced(const ReadState& state) {
  return uint32_t(state.size.width()) < state.width || uint32_t(state.size.height()) < state.height;
}

uint32_t ShownRow(const ReadState& state, int y) {
  return uint32_t((2 * uint64_t(y) + 1) * state.height / (2 * uint64_t(state.size.height())));
}

int Wanted(void* user, uint32_t y) {
  const auto* state = static_cast<const ReadState*>(user);
  return state->rowsDone < state->size.height() && y == ShownRow(*state, state->rowsDone);
}

template <typename T>
void ReduceRow(const ReadState& state, const T* in, T* out) {
  const uint64_t width = state.width, outWidth = uint64_t(state.size.width());
  const uint32_t n = state.channels;
  for (uint64_t x = 0; x < outWidth; ++x) {
    const uint64_t first = x * width / outWidth, end = (x + 1) * width / outWidth;
    for (uint32_t c = 0; c < n; ++c) {
      uint64_t sum = 0;
      for (uint64_t i = first; i < end; ++i) sum += in[i * n + c];
      out[x * n + c] = T((sum + (end - first) / 2) / (end - first));
    }
  }
}

int SinkStart(void* user, const ofsgiu_image* shape) {
  auto* state = static_cast<ReadState*>(user);
  if (shape->width > uint32_t(INT_MAX) || shape->height > uint32_t(INT_MAX)) return 1;
  state->width = shape->width;
  state->height = shape->height;
  state->channels = shape->channels;
  state->bytes = shape->bits_per_sample / 8;
  const QSize whole(int(shape->width), int(shape->height));
  state->size = state->size.isValid() ? state->size.boundedTo(whole) : whole;
  // Within Qt's allocation limit (QImageReader::setAllocationLimit).
  if (!QImageIOHandler::allocateImage(state->size, state->format, &state->image)) return 1;
  state->rowBytes = size_t(state->size.width()) * shape->channels * state->bytes;
  return size_t(state->image.bytesPerLine()) < state->rowBytes;
}

int SinkRow(void* user, uint32_t y, const void* samples) {
  auto* state = static_cast<ReadState*>(user);
  if (y >= state->height || state->rowsDone >= state->image.height()) return 1;
  uchar* line = state->image.scanLine(state->rowsDone++);
  if (!Reduced(*state)) {
    std::memcpy(line, samples, state->rowBytes);
  } else if (state->bytes == 2) {
    ReduceRow(*state, static_cast<const quint16*>(samples), reinterpret_cast<quint16*>(line));
  } else {
    ReduceRow(*state, static_cast<const uchar*>(samples), line);
  }
  return 0;
}

// What a QImage is written as: the channels and depth of the SGI file, and
// the Qt format whose rows hold them (RGBX64's rows lose their X).
struct WriteLayout {
  QImage::Format format;
  uint32_t channels;
  uint32_t bits;
};

WriteLayout WriteLayoutOf(const QImage& image) {
  switch (image.format()) {
    case QImage::Format_Grayscale8:
      return {QImage::Format_Grayscale8, 1, 8};
    case QImage::Format_Grayscale16:
      return {QImage::Format_Grayscale16, 1, 16};
    default:
      break;
  }
  const QImage::Format f = image.format();
  const bool wide = image.depth() > 32 || f == QImage::Format_RGB30 || f == QImage::Format_BGR30 ||
                    f == QImage::Format_A2RGB30_Premultiplied ||
                    f == QImage::Format_A2BGR30_Premultiplied;
  if (image.hasAlphaChannel())
    return wide ? WriteLayout{QImage::Format_RGBA64, 4, 16}
                : WriteLayout{QImage::Format_RGBA8888, 4, 8};
  return wide ? WriteLayout{QImage::Format_RGBX64, 3, 16}
              : WriteLayout{QImage::Format_RGB888, 3, 8};
}

struct WriteState {
  const QImage* image;
  bool dropX;
};

const void* SourceRow(void* user, uint32_t y, void* scratch) {
  const auto* state = static_cast<const WriteState*>(user);
  const uchar* line = state->image->constScanLine(int(y));
  if (!state->dropX) return line;
  const auto* in = reinterpret_cast<const quint16*>(line);
  auto* out = static_cast<quint16*>(scratch);
  for (int x = 0; x < state->image->width(); ++x) {
    out[3 * x] = in[4 * x];
    out[3 * x + 1] = in[4 * x + 1];
    out[3 * x + 2] = in[4 * x + 2];
  }
  return scratch;
}

}  // namespace

bool SgiHandler::canRead(QIODevice* device) {
  ofsgiu_info info;
  return PeekInfo(device, &info);
}

bool SgiHandler::canRead() const {
  if (!canRead(device())) return false;
  const_cast<SgiHandler*>(this)->setFormat("sgi");
  return true;
}

bool SgiHandler::readHeader() const {
  if (headerRead_) return headerValid_;
  headerRead_ = true;
  ofsgiu_info info;
  if (!PeekInfo(device(), &info) || info.width > uint32_t(INT_MAX) ||
      info.height > uint32_t(INT_MAX))
    return false;
  headerValid_ = true;
  size_ = QSize(int(info.width), int(info.height));
  format_ = LayoutOf(info).format;
  name_ = QString::fromUtf8(info.image_name);
  return true;
}

bool SgiHandler::read(QImage* image) {
  ofsgiu_info info;
  if (!PeekInfo(device(), &info)) {
    qWarning("SGI: not an SGI image");
    return false;
  }
  const Layout layout = LayoutOf(info);
  ReadState state{};
  state.format = layout.format;
  const bool scaled = scaledSize_.isValid() && !scaledSize_.isEmpty();
  if (scaled) state.size = scaledSize_;
  const ofsgiu_sink sink = {SinkStart, SinkRow, &state};
  const bool reduce = scaled && (uint32_t(scaledSize_.width()) < info.width ||
                                 uint32_t(scaledSize_.height()) < info.height);
  const ofsgiu_row_choice choice = {reduce ? Wanted : nullptr, &state};
  ofsgiu_options options{};
  options.channels = layout.channels;
  ofsgiu_error error{};
  // The device's bytes in pieces: the library hands out each row once the
  // bytes it needs are in, and refuses a hostile header before any row.
  ofsgiu_push* push = ofsgiu_push_new_chosen(&options, &choice, &sink, "device", &error);
  int result = push ? OFSGIU_OK : OFSGIU_ERR_NO_MEMORY;
  std::vector<char> chunk(push ? size_t(kChunk) : 0);
  while (result == OFSGIU_OK) {
    qint64 got = device()->read(chunk.data(), kChunk);
    // A sequential device (a socket, a process) with nothing yet: wait for
    // more; one that is closed gives -1 at its end.
    if (got == 0 && device()->isSequential() && device()->waitForReadyRead(30000))
      got = device()->read(chunk.data(), kChunk);
    if (got < 0 && device()->atEnd()) got = 0;
    if (got < 0) {
      result = OFSGIU_ERR_TRUNCATED;
      std::snprintf(error.message, sizeof error.message, "device: %s",
                    qPrintable(device()->errorString()));
    } else if (got == 0) {
      result = ofsgiu_push_finish(push, nullptr, &error);
      break;
    } else {
      result = ofsgiu_push_feed(push, chunk.data(), size_t(got), &error);
    }
  }
  ofsgiu_push_free(push);
  if (result != OFSGIU_OK) {
    qWarning("SGI: %s", error.message[0] ? error.message : "the image could not be read");
    return false;
  }
  if (state.rowsDone != state.image.height()) {
    qWarning("SGI: the image ended before its last row");
    return false;
  }
  // Larger than the file in a direction: Qt scales the rest.
  if (scaled && state.image.size() != scaledSize_)
    state.image = state.image.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (info.image_name[0])
    state.image.setText(QStringLiteral("Name"), QString::fromUtf8(info.image_name));
  *image = std::move(state.image);
  return true;
}

bool SgiHandler::write(const QImage& source) {
  if (source.isNull() || !device() || !device()->isWritable()) return false;
  const WriteLayout layout = WriteLayoutOf(source);
  const QImage image = source.convertToFormat(layout.format);
  if (image.isNull()) return false;
  WriteState state{&image, layout.format == QImage::Format_RGBX64};
  ofsgiu_rows rows{};
  rows.shape.width = uint32_t(image.width());
  rows.shape.height = uint32_t(image.height());
  rows.shape.channels = layout.channels;
  rows.shape.bits_per_sample = layout.bits;
  rows.row = SourceRow;
  rows.user = &state;
  const QByteArray name = source.text(QStringLiteral("Name")).toUtf8();
  ofsgiu_options options{};
  options.storage = compression_ ? OFSGIU_STORAGE_RLE : OFSGIU_STORAGE_VERBATIM;
  options.name = name.isEmpty() ? nullptr : name.constData();
  void* data = nullptr;
  size_t size = 0;
  const ofsgiu_target target = ofsgiu_target_memory(&data, &size);
  ofsgiu_error error{};
  if (ofsgiu_write_from(&target, &rows, &options, &error) != OFSGIU_OK) {
    qWarning("SGI: %s", error.message);
    return false;
  }
  const bool written =
      device()->write(static_cast<const char*>(data), qint64(size)) == qint64(size);
  ofsgiu_free(data);
  return written;
}

QVariant SgiHandler::option(ImageOption option) const {
  switch (option) {
    case Size:
      return readHeader() ? QVariant(size_) : QVariant();
    case ImageFormat:
      return readHeader() ? QVariant(int(format_)) : QVariant();
    case Name:
      return readHeader() ? QVariant(name_) : QVariant();
    case CompressionRatio:
      return compression_;
    case ScaledSize:
      return scaledSize_;
    default:
      return {};
  }
}

void SgiHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == CompressionRatio) compression_ = value.toInt();
  if (option == ScaledSize) scaledSize_ = value.toSize();
}

// ScaledSize: a smaller size is decoded from only the rows it shows.
bool SgiHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ImageFormat || option == Name || option == CompressionRatio ||
         option == ScaledSize;
}

QImageIOPlugin::Capabilities SgiPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  static const QByteArrayList keys = {"sgi", "rgb", "rgba", "bw", "int", "inta"};
  if (keys.contains(format.toLower())) return CanRead | CanWrite;
  if (!format.isEmpty() || !device || !device->isOpen()) return {};
  Capabilities capabilities;
  if (device->isReadable() && SgiHandler::canRead(device)) capabilities |= CanRead;
  if (device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* SgiPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new SgiHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("sgi") : format);
  return handler;
}
