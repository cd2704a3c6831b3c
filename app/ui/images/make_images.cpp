// Draws the images of the program's resource bundle into a folder: status and result icons, the
// certificate pictures, the program's icon and the maker's logos. Run at build time; everything is
// drawn here with QPainter from simple shapes (and the word "Orvane" in DejaVu Sans), so the bundle
// carries no art from elsewhere.
//
// Use: velumark_make_images <folder>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{

// Used by Octagon to place the eight corners.
const qreal kPi = 3.14159265358979323846;

// The colours come mostly in light and dark pairs: the light one is the highlight or top of a
// gradient, the dark one is the rim or bottom.
const QColor kGreen(0x2e, 0x9d, 0x3a);
const QColor kGreenLight(0x5c, 0xc8, 0x68);
const QColor kRed(0xc0, 0x22, 0x2b);
const QColor kRedLight(0xe8, 0x55, 0x5a);
const QColor kBlue(0x1f, 0x5f, 0xb0);
const QColor kBlueLight(0x4f, 0x93, 0xe0);
const QColor kNavy(0x1b, 0x36, 0x66);
const QColor kNavyLight(0x2f, 0x5f, 0xa8);
const QColor kGold(0xd9, 0xa4, 0x1e);
const QColor kGoldLight(0xf5, 0xd0, 0x5a);
const QColor kAmber(0xf0, 0xb4, 0x1c);
const QColor kGrey(0x6b, 0x72, 0x7c);
const QColor kPaper(0xfb, 0xfb, 0xf7);
const QColor kInk(0x9a, 0xa3, 0xad);

// Every image starts fully transparent, so pixels no shape touches keep alpha 0. IconDib relies on
// that for its transparency mask. The premultiplied format is the one QPainter draws into fastest.
QImage Canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A painter with antialiasing on a unit square scaled to the image, so that shapes are drawn once
// for every size.
struct Unit {
    QPainter painter;
    explicit Unit(QImage *image, qreal width = 1.0) : painter(image)
    {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // With the default width of 1, a 32-pixel image gets a scale of 32. A pen of 0.13 is then
        // about 4.2 pixels wide, and QRectF(0, 0, 1, 1) is the whole image.
        painter.scale(image->width() / width, image->height() / width);
    }
};

// A disc with a light centre and a darker rim.
void Disc(QPainter &p, const QRectF &box, const QColor &light, const QColor &dark)
{
    // The gradient's focus sits up and to the left of the centre (by 15% of the width and 20% of
    // the height), so the disc looks lit from the top left.
    QRadialGradient fill(box.center() - QPointF(box.width() * 0.15, box.height() * 0.2), box.width() * 0.75);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    // The rim pen is 4% of the box wide. Its outer half (2%) is why the ellipse below is inset by
    // 2% on every side: the stroke's outer edge then just touches the box.
    p.setPen(QPen(dark.darker(125), box.width() * 0.04));
    p.setBrush(fill);
    p.drawEllipse(
        box.adjusted(box.width() * 0.02, box.width() * 0.02, -box.width() * 0.02, -box.width() * 0.02));
}

// Round caps and joins make the ends and corners of the check and the cross look soft. There is no
// brush, so paths are only stroked.
void Stroke(QPainter &p, const QColor &color, qreal width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
}

void Check(QPainter &p, const QRectF &box, const QColor &color, qreal width)
{
    Stroke(p, color, width);
    QPainterPath path;
    // The check runs from the left at mid height down to its low point at 38% of the width, then
    // up to the top right corner region; the coordinates are fractions of the box.
    path.moveTo(box.left() + box.width() * 0.05, box.top() + box.height() * 0.55);
    path.lineTo(box.left() + box.width() * 0.38, box.top() + box.height() * 0.88);
    path.lineTo(box.left() + box.width() * 0.95, box.top() + box.height() * 0.12);
    p.drawPath(path);
}

void Cross(QPainter &p, const QRectF &box, const QColor &color, qreal width)
{
    Stroke(p, color, width);
    p.drawLine(box.topLeft(), box.bottomRight());
    p.drawLine(box.topRight(), box.bottomLeft());
}

// Eight corners at 22.5° plus multiples of 45°, so every edge is horizontal or vertical. The
// radius is half the width divided by cos(22.5°), which puts the flat edges exactly on the box's
// sides. For a unit box, r is about 0.541 and the right edge lies at x = c + 0.5.
QPolygonF Octagon(const QRectF &box)
{
    QPolygonF polygon;
    const QPointF c = box.center();
    const qreal r = box.width() / 2 / std::cos(kPi / 8);
    for (int i = 0; i < 8; i++) {
        const qreal a = kPi / 8 + i * kPi / 4;
        polygon << QPointF(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
    }
    return polygon;
}

// A stop sign: a red octagon with a white rim and a white bar.
void StopSign(QPainter &p, const QRectF &box)
{
    // Three octagons are drawn on top of each other. The full dark red one is overlaid by a white
    // one inset by 6%, and then by the gradient one inset by 12%. What shows is a dark outline, a
    // white ring 6% wide and the red face.
    p.setPen(Qt::NoPen);
    p.setBrush(kRed.darker(130));
    p.drawPolygon(Octagon(box));
    p.setBrush(Qt::white);
    const qreal rim = box.width() * 0.06;
    p.drawPolygon(Octagon(box.adjusted(rim, rim, -rim, -rim)));
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, kRedLight);
    fill.setColorAt(1, kRed);
    p.setBrush(fill);
    const qreal inner = box.width() * 0.12;
    p.drawPolygon(Octagon(box.adjusted(inner, inner, -inner, -inner)));
    p.setBrush(Qt::white);
    const qreal h = box.height() * 0.16;
    // The bar is 52% of the width, starting at 24%, so it is centred (24% + 52% + 24%). It is 16%
    // high, centred on the middle, with corners rounded by 30% of its height.
    p.drawRoundedRect(
        QRectF(box.left() + box.width() * 0.24, box.center().y() - h / 2, box.width() * 0.52, h), h * 0.3,
        h * 0.3);
}

// A certificate: a sheet with text lines and a gold seal with two ribbons at its lower right.
void Certificate(QPainter &p, const QRectF &box)
{
    // The sheet covers 6%..94% of the width and 14%..78% of the height. The room below it is where
    // the seal's ribbons hang.
    const QRectF sheet(box.left() + box.width() * 0.06, box.top() + box.height() * 0.14, box.width() * 0.88,
                       box.height() * 0.64);
    p.setPen(QPen(kGrey, box.width() * 0.035));
    p.setBrush(kPaper);
    p.drawRoundedRect(sheet, box.width() * 0.05, box.width() * 0.05);
    Stroke(p, kInk, box.width() * 0.05);
    const qreal left = sheet.left() + sheet.width() * 0.12;
    p.drawLine(QPointF(left, sheet.top() + sheet.height() * 0.25),
               QPointF(sheet.right() - sheet.width() * 0.12, sheet.top() + sheet.height() * 0.25));
    p.drawLine(QPointF(left, sheet.top() + sheet.height() * 0.48),
               QPointF(sheet.right() - sheet.width() * 0.2, sheet.top() + sheet.height() * 0.48));
    p.drawLine(QPointF(left, sheet.top() + sheet.height() * 0.71),
               QPointF(sheet.left() + sheet.width() * 0.45, sheet.top() + sheet.height() * 0.71));
    // The seal centre sits near the sheet's lower right corner. The ribbons are drawn first, so
    // the disc drawn last covers their upper ends.
    const QPointF seal(sheet.right() - sheet.width() * 0.22, sheet.bottom() - sheet.height() * 0.12);
    const qreal r = box.width() * 0.15;
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    // Each ribbon is a four-point polygon from the seal centre down to a notched tail about two
    // seal radii below it. The two ribbons mirror each other around the seal's vertical axis.
    QPolygonF left_ribbon;
    left_ribbon << seal << QPointF(seal.x() - r * 0.9, seal.y() + r * 2.0)
                << QPointF(seal.x() - r * 0.3, seal.y() + r * 1.6) << QPointF(seal.x(), seal.y() + r * 2.1);
    QPolygonF right_ribbon;
    right_ribbon << seal << QPointF(seal.x() + r * 0.9, seal.y() + r * 2.0)
                 << QPointF(seal.x() + r * 0.3, seal.y() + r * 1.6) << QPointF(seal.x(), seal.y() + r * 2.1);
    p.drawPolygon(left_ribbon);
    p.drawPolygon(right_ribbon);
    Disc(p, QRectF(seal.x() - r, seal.y() - r, 2 * r, 2 * r), kGoldLight, kGold);
}

// A warning triangle with an exclamation mark.
void WarningTriangle(QPainter &p, const QRectF &box)
{
    QPolygonF triangle;
    triangle << QPointF(box.center().x(), box.top()) << box.bottomRight() << box.bottomLeft();
    QPen rim(kAmber.darker(150), box.width() * 0.07);
    rim.setJoinStyle(Qt::RoundJoin);
    p.setPen(rim);
    p.setBrush(kAmber);
    p.drawPolygon(triangle);
    // The thick black pen with round caps from Stroke draws the bar of the exclamation mark.
    // drawPoint with that same pen then leaves a round dot of the pen's width for its point.
    Stroke(p, Qt::black, box.width() * 0.13);
    p.drawLine(QPointF(box.center().x(), box.top() + box.height() * 0.35),
               QPointF(box.center().x(), box.top() + box.height() * 0.65));
    p.drawPoint(QPointF(box.center().x(), box.top() + box.height() * 0.84));
}

// The program's mark: a rounded navy square with a white signature stroke ending in a check.
void Mark(QPainter &p, const QRectF &box)
{
    // The diagonal gradient runs from the lighter navy at the top left to the darker navy at the
    // bottom right.
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, kNavyLight);
    fill.setColorAt(1, kNavy);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, box.width() * 0.2, box.width() * 0.2);
    Stroke(p, Qt::white, box.width() * 0.11);
    QPainterPath path;
    path.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.3);
    path.lineTo(box.left() + box.width() * 0.45, box.top() + box.height() * 0.74);
    path.lineTo(box.left() + box.width() * 0.8, box.top() + box.height() * 0.24);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(kGoldLight);
    const qreal r = box.width() * 0.09;
    // The gold dot sits at the lower right, just past the end of the white stroke.
    p.drawEllipse(QPointF(box.left() + box.width() * 0.77, box.top() + box.height() * 0.76), r, r);
}

QFont WordFont(int pixels, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size rather than a point size makes the text scale with the image height alone,
    // whatever the screen's resolution.
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// "Orvane" and, smaller after it, a second word.
void Wordmark(QPainter &p, qreal x, qreal baseline, int pixels, const QString &second,
              const QColor &secondColor)
{
    const QFont main = WordFont(pixels, true);
    p.setFont(main);
    p.setPen(kNavy);
    const QString word = QStringLiteral("Orvane");
    p.drawText(QPointF(x, baseline), word);
    if (second.isEmpty()) {
        return;
    }
    // The second word starts after the main word's measured advance plus a gap of 20% of the main
    // size. It is drawn at three quarters of that size and not bold.
    const qreal advance = QFontMetricsF(main).horizontalAdvance(word);
    p.setFont(WordFont(pixels * 3 / 4, false));
    p.setPen(secondColor);
    p.drawText(QPointF(x + advance + pixels * 0.2, baseline), second);
}

// ---- The images ----------------------------------------------------------------------------------

QImage Yes(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Disc(u.painter, QRectF(0, 0, 1, 1), kGreenLight, kGreen);
    // The check's box is narrower than the disc and slightly right of centre, so the long upward
    // stroke sits in the middle.
    Check(u.painter, QRectF(0.26, 0.3, 0.5, 0.4), Qt::white, 0.13);
    return image;
}

QImage No(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Disc(u.painter, QRectF(0, 0, 1, 1), kRedLight, kRed);
    Cross(u.painter, QRectF(0.32, 0.32, 0.36, 0.36), Qt::white, 0.13);
    return image;
}

QImage Info(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Disc(u.painter, QRectF(0, 0, 1, 1), kBlueLight, kBlue);
    u.painter.setPen(Qt::NoPen);
    u.painter.setBrush(Qt::white);
    // The dot and the rounded stem of the "i" are drawn as filled shapes, not strokes.
    u.painter.drawEllipse(QPointF(0.5, 0.27), 0.075, 0.075);
    u.painter.drawRoundedRect(QRectF(0.43, 0.41, 0.14, 0.38), 0.05, 0.05);
    return image;
}

QImage Query(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Disc(u.painter, QRectF(0, 0, 1, 1), kBlueLight, kBlue);
    Stroke(u.painter, Qt::white, 0.12);
    QPainterPath hook;
    hook.moveTo(0.33, 0.36);
    // Two cubic curves form the hook of the question mark: an arch from 0.33 to 0.67, then a bend
    // back down to the centre at 0.62; the dot is drawn below.
    hook.cubicTo(0.33, 0.16, 0.67, 0.16, 0.67, 0.36);
    hook.cubicTo(0.67, 0.5, 0.5, 0.5, 0.5, 0.62);
    u.painter.drawPath(hook);
    u.painter.setPen(Qt::NoPen);
    u.painter.setBrush(Qt::white);
    u.painter.drawEllipse(QPointF(0.5, 0.8), 0.075, 0.075);
    return image;
}

QImage Stop(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    StopSign(u.painter, QRectF(0.02, 0.02, 0.96, 0.96));
    return image;
}

// The result icon "valid": a green shield with a white check.
QImage Valid(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    QPainterPath shield;
    // The outline is drawn in four cubic segments from the top point around the right shoulder,
    // down to the bottom point, and back up the left side.
    shield.moveTo(0.5, 0.03);
    shield.cubicTo(0.68, 0.13, 0.82, 0.15, 0.92, 0.15);
    shield.cubicTo(0.92, 0.6, 0.78, 0.84, 0.5, 0.97);
    shield.cubicTo(0.22, 0.84, 0.08, 0.6, 0.08, 0.15);
    shield.cubicTo(0.18, 0.15, 0.32, 0.13, 0.5, 0.03);
    QLinearGradient fill(QPointF(0, 0), QPointF(0, 1));
    fill.setColorAt(0, kGreenLight);
    fill.setColorAt(1, kGreen);
    u.painter.setPen(QPen(kGreen.darker(140), 0.04));
    u.painter.setBrush(fill);
    u.painter.drawPath(shield);
    Check(u.painter, QRectF(0.27, 0.32, 0.46, 0.36), Qt::white, 0.12);
    return image;
}

QImage Cert(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Certificate(u.painter, QRectF(0, 0, 1, 1));
    return image;
}

QImage CertWarn(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Certificate(u.painter, QRectF(0, 0, 1, 1));
    // The badge fills the lower left half of the image, over the sheet drawn just before.
    WarningTriangle(u.painter, QRectF(0.02, 0.46, 0.5, 0.46));
    return image;
}

QImage CertStop(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Certificate(u.painter, QRectF(0, 0, 1, 1));
    StopSign(u.painter, QRectF(0.02, 0.46, 0.5, 0.5));
    return image;
}

QImage ProgramIcon(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Mark(u.painter, QRectF(0.03, 0.03, 0.94, 0.94));
    return image;
}

// A small padlock.
QImage Padlock(int size)
{
    QImage image = Canvas(size, size);
    Unit u(&image);
    Stroke(u.painter, kGrey, 0.12);
    // The angles are in sixteenths of a degree as drawArc takes them, so 0 to 180 * 16 is the
    // upper half of the ellipse: the shackle. The two lines extend its legs down into the body.
    u.painter.drawArc(QRectF(0.27, 0.08, 0.46, 0.6), 0, 180 * 16);
    u.painter.drawLine(QPointF(0.27, 0.38), QPointF(0.27, 0.5));
    u.painter.drawLine(QPointF(0.73, 0.38), QPointF(0.73, 0.5));
    QLinearGradient fill(QPointF(0, 0.45), QPointF(0, 0.95));
    fill.setColorAt(0, kGoldLight);
    fill.setColorAt(1, kGold);
    u.painter.setPen(QPen(kGold.darker(150), 0.05));
    u.painter.setBrush(fill);
    u.painter.drawRoundedRect(QRectF(0.14, 0.45, 0.72, 0.5), 0.08, 0.08);
    u.painter.setPen(Qt::NoPen);
    u.painter.setBrush(kNavy);
    // The navy dot and the narrow bar below it form the keyhole.
    u.painter.drawEllipse(QPointF(0.5, 0.66), 0.07, 0.07);
    u.painter.drawRect(QRectF(0.47, 0.66, 0.06, 0.17));
    return image;
}

// Works in pixels, not the unit square, because the width and height differ and the text needs
// pixel sizes.
QImage Logo(int width, int height, const QString &second, const QColor &secondColor, bool mark)
{
    QImage image = Canvas(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    qreal x = 2;
    if (mark) {
        // With the mark, a square of height − 4 pixels sits 2 pixels from the top left, and the
        // text starts 8 pixels after it. For SmallLogo (128 × 32) the side is 28 and the text
        // starts at x = 36.
        const qreal side = height - 4;
        Mark(p, QRectF(2, 2, side, side));
        x = side + 8;
    }
    // The text is 9/16 of the height beside a mark and 3/4 without one. The baseline is placed at
    // the middle plus 36% of the text size, which roughly centres the capitals vertically. For
    // SmallLogo that is 18 pixels on a baseline at 16 + 6.48 = 22.48.
    const int pixels = mark ? height * 9 / 16 : height * 3 / 4;
    Wordmark(p, x, height / 2.0 + pixels * 0.36, pixels, second, secondColor);
    return image;
}

// ---- Writing -------------------------------------------------------------------------------------

bool Save(const QString &path, const QImage &image, const char *format)
{
    // Failure is reported here and returned, so main can go on writing the other images and still
    // exit with 1.
    if (!image.save(path, format)) {
        std::fprintf(stderr, "make_images: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Writing succeeds only if the file opens, every byte is written and the flush succeeds.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        std::fprintf(stderr, "make_images: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// BMP and ICO headers are little-endian: the low byte comes first.
void PutLE16(QByteArray &out, int value)
{
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
}

void PutLE32(QByteArray &out, qint64 value)
{
    for (int i = 0; i < 4; i++) {
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// A 32-bit bitmap with an alpha channel: file header, a BITMAPV4HEADER with bit-field masks for
// blue, green, red and alpha, then the rows bottom-up. (Qt's own writer drops the alpha channel.)
bool SaveBmp(const QString &path, const QImage &source)
{
    // Converting to the non-premultiplied ARGB32 stores straight alpha, as bitmap readers expect.
    // Each pixel, a QRgb 0xAARRGGBB, then written little-endian gives the bytes blue, green, red,
    // alpha.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    // 14 bytes of file header plus the 108-byte BITMAPV4HEADER. A 32 × 32 image has 4096 bytes of
    // pixels, so the file is 4218 bytes and its pixels start at offset 122.
    const qint64 headers = 14 + 108;
    const qint64 pixels = static_cast<qint64>(w) * h * 4;
    QByteArray out("BM");
    PutLE32(out, headers + pixels);
    PutLE32(out, 0);
    PutLE32(out, headers);
    PutLE32(out, 108);
    // A positive height means the rows are stored bottom-up, hence the loop below runs from the
    // last row to the first. At 4 bytes per pixel every row is a multiple of 4 bytes, so no row
    // padding is needed.
    PutLE32(out, w);
    PutLE32(out, h);
    PutLE16(out, 1);
    PutLE16(out, 32);
    PutLE32(out, 3); // BI_BITFIELDS
    PutLE32(out, pixels);
    PutLE32(out, 2835); // 72 dots per inch
    PutLE32(out, 2835);
    PutLE32(out, 0);
    PutLE32(out, 0);
    // The masks follow the V4 header's order: red, green, blue, then alpha.
    PutLE32(out, 0x00ff0000);
    PutLE32(out, 0x0000ff00);
    PutLE32(out, 0x000000ff);
    PutLE32(out, 0xff000000);
    PutLE32(out, 0x73524742); // LCS_sRGB
    // The colour-space endpoints (36 bytes) and gamma values (12 bytes) stay zero; with them the
    // header adds up to its 108 bytes.
    out.append(QByteArray(36 + 12, '\0'));
    for (int y = h - 1; y >= 0; y--) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; x++) {
            PutLE32(out, line[x]);
        }
    }
    return WriteFile(path, out);
}

// One icon entry as a device-independent bitmap: header, 32-bit BGRA rows bottom-up, then the
// 1-bit AND mask (rows padded to 4 bytes) that marks the transparent pixels.
QByteArray IconDib(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    QByteArray dib;
    PutLE32(dib, 40);
    PutLE32(dib, w);
    // An icon entry's height counts the colour rows and the mask rows together, so it is twice the
    // image height.
    PutLE32(dib, 2 * h);
    PutLE16(dib, 1);
    PutLE16(dib, 32);
    PutLE32(dib, 0);
    // Mask rows are one bit per pixel, padded to whole 32-bit words. For 16 pixels that is (16 +
    // 31) / 32 * 4 = 4 bytes, for 48 pixels 8 bytes.
    const int maskRow = ((w + 31) / 32) * 4;
    // The image size is the colour bytes plus the mask bytes. For 16 × 16 that is 1024 + 64 =
    // 1088, and the whole entry, with its 40-byte header, is 1128 bytes.
    PutLE32(dib, static_cast<qint64>(w) * h * 4 + static_cast<qint64>(maskRow) * h);
    // The horizontal and vertical resolution and the two colour counts are left at 0.
    for (int i = 0; i < 4; i++) {
        PutLE32(dib, 0);
    }
    for (int y = h - 1; y >= 0; y--) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; x++) {
            dib.append(static_cast<char>(qBlue(line[x])));
            dib.append(static_cast<char>(qGreen(line[x])));
            dib.append(static_cast<char>(qRed(line[x])));
            dib.append(static_cast<char>(qAlpha(line[x])));
        }
    }
    for (int y = h - 1; y >= 0; y--) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QByteArray row(maskRow, '\0');
        for (int x = 0; x < w; x++) {
            if (qAlpha(line[x]) == 0) {
                // A set bit marks a fully transparent pixel, the leftmost pixel being the byte's
                // highest bit. For x = 9 that is byte 1, bit 0x80 >> 1 = 0x40.
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        dib.append(row);
    }
    return dib;
}

// A Windows icon file with one entry per image.
bool SaveIco(const QString &path, const std::vector<QImage> &images)
{
    QByteArray out;
    // The icon directory: a reserved 0, type 1 for an icon, then the number of entries.
    PutLE16(out, 0);
    PutLE16(out, 1);
    PutLE16(out, static_cast<int>(images.size()));
    std::vector<QByteArray> dibs;
    for (const QImage &image : images) {
        dibs.push_back(IconDib(image));
    }
    // The image data follows the 6-byte directory head and one 16-byte entry per image. For the
    // three icons in main the first entry starts at 54, the second at 54 + 1128 = 1182 and the
    // third at 1182 + 4264 = 5446.
    qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
    for (size_t i = 0; i < images.size(); i++) {
        // The width and height are stored in one byte each, so only their low 8 bits are kept.
        out.append(static_cast<char>(images[i].width() & 0xff));
        out.append(static_cast<char>(images[i].height() & 0xff));
        out.append('\0');
        out.append('\0');
        PutLE16(out, 1);
        PutLE16(out, 32);
        PutLE32(out, dibs[i].size());
        PutLE32(out, offset);
        offset += dibs[i].size();
    }
    for (const QByteArray &dib : dibs) {
        out.append(dib);
    }
    return WriteFile(path, out);
}

} // namespace

int main(int argc, char **argv)
{
    // A wrong argument count exits with 2, apart from the 1 used for failures while drawing or
    // writing.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images <folder>\n");
        return 2;
    }
    // Text needs the font database, which needs a GUI application; no display is used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable is set before the application is constructed, because the application
    // picks its platform when it is created.
    QGuiApplication app(argc, argv);
    // Without DejaVu Sans the logos would be drawn in a fallback font, so the run stops before
    // writing anything.
    if (!QFontDatabase::families().contains(QStringLiteral("DejaVu Sans"))) {
        std::fprintf(stderr, "make_images: the font DejaVu Sans is missing (fonts-dejavu-core)\n");
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // Creates the target folder and any missing parents, and succeeds when it already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "make_images: cannot create %s\n", argv[1]);
        return 1;
    }
    const auto path = [&folder](const char *name) { return folder.filePath(QString::fromLatin1(name)); };
    // ok collects every write with &=, so a failed image does not stop the rest from being
    // written, and any failure makes the exit code 1.
    bool ok = true;
    ok &= Save(path("orvel.png"), ProgramIcon(64), "PNG");
    ok &= Save(path("SmallLogo.png"), Logo(128, 32, QString(), QColor(), true), "PNG");
    ok &= Save(path("crypto_16x16.png"), Padlock(16), "PNG");
    ok &= Save(path("orvane_crypto.png"), Logo(240, 64, QStringLiteral("crypto"), kGrey, true), "PNG");
    ok &= Save(path("gtk-no.png"), No(32), "PNG");
    ok &= SaveBmp(path("info.bmp"), Info(32));
    ok &= Save(path("Orvane_soft_logo_vl.png"), Logo(120, 22, QStringLiteral("soft"), kGrey, false), "PNG");
    ok &= Save(path("certwarn.png"), CertWarn(32), "PNG");
    ok &= Save(path("certstop.png"), CertStop(32), "PNG");
    // Three sizes in one icon file, each an entry built by IconDib.
    ok &= SaveIco(path("main.ico"), {ProgramIcon(16), ProgramIcon(32), ProgramIcon(48)});
    ok &= SaveBmp(path("main.bmp"), Valid(32));
    ok &= SaveBmp(path("stop.bmp"), Stop(32));
    ok &= Save(path("cert.png"), Cert(32), "PNG");
    ok &= SaveBmp(path("query.bmp"), Query(32));
    ok &= Save(path("gtk-yes.png"), Yes(32), "PNG");
    return ok ? 0 : 1;
}
