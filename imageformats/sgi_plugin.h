// Qt image plug-in for SGI images, an adapter over libofsgiu, which owns
// everything about the format.
#ifndef OFSGIU_IMAGEFORMATS_SGI_PLUGIN_H
#define OFSGIU_IMAGEFORMATS_SGI_PLUGIN_H

#include <QImageIOHandler>
#include <QImageIOPlugin>

class SgiHandler : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // Whether the device's next bytes are an SGI header, as the library
  // judges them; the device is not moved.
  static bool canRead(QIODevice* device);

 private:
  bool readHeader() const;

  mutable bool headerRead_ = false;
  mutable bool headerValid_ = false;
  mutable QSize size_;
  mutable QImage::Format format_ = QImage::Format_Invalid;
  mutable QString name_;
  int compression_ = 0;  // 0 verbatim, else run-length
  QSize scaledSize_;     // invalid: the file's size
};

class SgiPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "sgi.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

#endif
