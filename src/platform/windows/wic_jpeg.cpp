/*
 * Turns 32-bit pixels in memory into a JPEG data URL with the Windows Imaging Component.
 * wicJpegDataUrl() builds a chain of bitmap, scaler and 24-bit converter; encode() pulls the
 * picture through it into a memory stream and copies the bytes out, which then become Base64. A
 * failure at one step gives an empty result and leaves the cleanup to the ComPtr members of the
 * chain.
 */
#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <objidl.h>
#include <wincodec.h>

#include <algorithm>
#include <vector>

namespace kavri_host::platform::windows {
namespace {

// putVoid() empties the pointer before each attempt, so the second one starts clean.
bool makeFactory(ComPtr<IWICImagingFactory>& factory) {
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICImagingFactory),
                                   factory.putVoid())))
        return true;
    // Systems before the second version of the factory have the first, which encodes the same.
    return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory1, nullptr, CLSCTX_INPROC_SERVER,
                                      __uuidof(IWICImagingFactory), factory.putVoid()));
}

// The scaled, converted source as JPEG bytes; empty on any failure.
std::vector<uint8_t> encode(IWICImagingFactory* factory, IWICBitmapSource* source, UINT width, UINT height,
                            float quality) {
    ComPtr<IStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    // TRUE makes the stream free its memory when it is released. The encoder must be initialised
    // before it can create a frame, and the frame comes with the option bag used below.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) ||
        FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put())) ||
        FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(frame.put(), options.put())))
        return {};
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    // The encoder takes quality as a float from 0 to 1, so 1.5 becomes 1. A VT_R4 variant owns
    // nothing and needs no clearing.
    value.fltVal = std::clamp(quality, 0.0f, 1.0f);
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    // The options must be written before the frame's Initialize reads them. SetPixelFormat may
    // replace the format with the nearest one it supports, hence the comparison after it. The
    // frame is committed before the encoder, which finishes the file.
    if (FAILED(options->Write(1, &option, &value)) || FAILED(frame->Initialize(options.get())) ||
        FAILED(frame->SetSize(width, height)) || FAILED(frame->SetPixelFormat(&format)) ||
        format != GUID_WICPixelFormat24bppBGR || FAILED(frame->WriteSource(source, nullptr)) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return {};
    STATSTG stat{};
    // The limit of 1 GiB also keeps the size within the ULONG that Read takes.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 || stat.cbSize.QuadPart > 1u << 30)
        return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    ULONG read = 0;
    // Encoding left the stream position after the written data, so it goes back to the start
    // before reading. A short read counts as a failure.
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
        FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) || read != bytes.size())
        return {};
    return bytes;
}

}  // namespace

std::string wicJpegDataUrl(const uint8_t* pixels, int rowPitch, int width, int height, int maxWidth, float quality) {
    // Each pixel takes four bytes, so a row must span at least width * 4; the pitch may be larger
    // when rows are padded.
    if (pixels == nullptr || width <= 1 || height <= 1 || maxWidth < 1 || rowPitch < width * 4) return {};
    // Declared before the COM pointers so that it is destroyed after them: they must be released
    // before CoUninitialize.
    ComApartment apartment;
    ComPtr<IWICImagingFactory> factory;
    if (!apartment.usable() || !makeFactory(factory)) return {};
    const UINT outWidth = static_cast<UINT>(std::min(maxWidth, width));
    // Keeps the aspect ratio: 1920x1080 with maxWidth 640 gives 1080 * 640 / 1920 = 360. The
    // product is 64-bit to avoid overflow, and a very flat picture whose height rounds down to 0
    // gets 1. A picture narrower than maxWidth keeps its size.
    const UINT outHeight = std::max<UINT>(1, static_cast<UINT>(int64_t{height} * outWidth / width));
    const UINT pitch = static_cast<UINT>(rowPitch);
    ComPtr<IWICBitmap> bitmap;
    ComPtr<IWICBitmapScaler> scaler;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateBitmapFromMemory(static_cast<UINT>(width), static_cast<UINT>(height),
                                               GUID_WICPixelFormat32bppBGR, pitch, pitch * static_cast<UINT>(height),
                                               const_cast<BYTE*>(pixels), bitmap.put())) ||
        FAILED(factory->CreateBitmapScaler(scaler.put())) ||
        FAILED(scaler->Initialize(bitmap.get(), outWidth, outHeight, WICBitmapInterpolationModeFant)) ||
        FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(scaler.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return {};
    const std::vector<uint8_t> jpeg = encode(factory.get(), converter.get(), outWidth, outHeight, quality);
    if (jpeg.empty()) return {};
    const std::string text = base64(jpeg.data(), jpeg.size());
    if (text.empty()) return {};
    return "data:image/jpeg;base64," + text;
}

}  // namespace kavri_host::platform::windows
