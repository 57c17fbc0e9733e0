#include "platform/windows/gdi_grabber.h"
#include "platform/windows/gdi_picture.h"
#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstring>

namespace kavri_host::platform {
namespace windows {
namespace {

// How long one grab waits for a new desktop picture before it hands out the last one again.
constexpr UINT kAcquireTimeoutMs = 0;

// A monitor through DXGI Desktop Duplication: the compositor hands over each new desktop picture as
// a texture, copied here through a CPU-readable staging texture into a GDI picture, where the
// pointer is drawn in (duplication leaves it out).
//
// Only compiled on the cross build: Wine has no desktop duplication, so there the factory below
// falls back to GDI and the tests exercise that path.
class DuplicationGrabber final : public ScreenGrabber {
public:
    static std::unique_ptr<ScreenGrabber> create(HMONITOR monitor) {
        auto grabber = std::unique_ptr<DuplicationGrabber>(new DuplicationGrabber(monitor));
        if (!grabber->start()) return nullptr;
        return grabber;
    }

    std::optional<PictureSize> sourceSize() override {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor_, &info)) return std::nullopt;
        return PictureSize{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
    }

    std::optional<GrabbedPicture> grab(int width, int height) override {
        if (!duplication_ && !startDuplication()) return std::nullopt;
        DXGI_OUTDUPL_FRAME_INFO frame{};
        ComPtr<IDXGIResource> resource;
        const HRESULT acquired = duplication_->AcquireNextFrame(kAcquireTimeoutMs, &frame, resource.put());
        if (acquired == DXGI_ERROR_WAIT_TIMEOUT) {
            if (picture_.bits() == nullptr) return std::nullopt;
            return finish(width, height);
        }
        if (FAILED(acquired)) {
            // Mode change, secure desktop, or a lost device: start again on the next grab.
            duplication_.reset();
            return std::nullopt;
        }
        const bool copied = copyFrame(resource);
        duplication_->ReleaseFrame();
        if (!copied) return std::nullopt;
        return finish(width, height);
    }

    void waitForChange(std::chrono::milliseconds timeout) override { wait_.wait(timeout); }
    void interruptWait() override { wait_.interrupt(); }

private:
    explicit DuplicationGrabber(HMONITOR monitor) : monitor_(monitor) {}

    bool start() {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
        if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     levels, 1, D3D11_SDK_VERSION, device_.put(), nullptr, context_.put())))
            return false;
        ComPtr<IDXGIDevice> dxgiDevice;
        ComPtr<IDXGIAdapter> adapter;
        if (FAILED(device_->QueryInterface(__uuidof(IDXGIDevice), dxgiDevice.putVoid())) ||
            FAILED(dxgiDevice->GetAdapter(adapter.put())))
            return false;
        for (UINT i = 0;; ++i) {
            ComPtr<IDXGIOutput> output;
            if (adapter->EnumOutputs(i, output.put()) == DXGI_ERROR_NOT_FOUND) return false;
            DXGI_OUTPUT_DESC description{};
            if (FAILED(output->GetDesc(&description)) || description.Monitor != monitor_) continue;
            if (FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), output_.putVoid()))) return false;
            return startDuplication();
        }
    }

    bool startDuplication() {
        return output_ && SUCCEEDED(output_->DuplicateOutput(device_.get(), duplication_.put()));
    }

    bool copyFrame(const ComPtr<IDXGIResource>& resource) {
        ComPtr<ID3D11Texture2D> texture;
        if (FAILED(resource->QueryInterface(__uuidof(ID3D11Texture2D), texture.putVoid()))) return false;
        D3D11_TEXTURE2D_DESC description{};
        texture->GetDesc(&description);
        if (!ensureStaging(description)) return false;
        context_->CopyResource(staging_.get(), texture.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
        const int width = static_cast<int>(description.Width);
        const int height = static_cast<int>(description.Height);
        const bool sized = picture_.resize(width, height);
        if (sized) {
            for (int row = 0; row < height; ++row)
                std::memcpy(picture_.bits() + row * picture_.rowPitch(),
                            static_cast<const uint8_t*>(mapped.pData) + row * mapped.RowPitch,
                            static_cast<std::size_t>(picture_.rowPitch()));
        }
        context_->Unmap(staging_.get(), 0);
        return sized;
    }

    bool ensureStaging(const D3D11_TEXTURE2D_DESC& source) {
        if (staging_) {
            D3D11_TEXTURE2D_DESC current{};
            staging_->GetDesc(&current);
            if (current.Width == source.Width && current.Height == source.Height) return true;
        }
        D3D11_TEXTURE2D_DESC description = source;
        description.Usage = D3D11_USAGE_STAGING;
        description.BindFlags = 0;
        description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        description.MiscFlags = 0;
        description.MipLevels = 1;
        description.ArraySize = 1;
        description.SampleDesc.Count = 1;
        return SUCCEEDED(device_->CreateTexture2D(&description, nullptr, staging_.put()));
    }

    // The pointer goes onto a copy so that the kept picture stays clean for the next unchanged grab.
    std::optional<GrabbedPicture> finish(int width, int height) {
        if (!withPointer_.resize(picture_.width(), picture_.height())) return std::nullopt;
        std::memcpy(withPointer_.bits(), picture_.bits(),
                    static_cast<std::size_t>(picture_.rowPitch()) * static_cast<std::size_t>(picture_.height()));
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(monitor_, &info)) withPointer_.drawPointer(POINT{info.rcMonitor.left, info.rcMonitor.top});
        return withPointer_.part(width, height);
    }

    HMONITOR monitor_;
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<IDXGIOutput1> output_;
    ComPtr<IDXGIOutputDuplication> duplication_;
    ComPtr<ID3D11Texture2D> staging_;
    GdiPicture picture_;
    GdiPicture withPointer_;
    ChangeWait wait_;
};

class DuplicationGrabberFactory final : public ScreenGrabberFactory {
public:
    std::unique_ptr<ScreenGrabber> forMonitor(const Monitor& monitor) override {
        const auto handle = reinterpret_cast<HMONITOR>(monitor.id);
        if (auto grabber = DuplicationGrabber::create(handle)) return grabber;
        return makeGdiMonitorGrabber(handle);
    }
    std::unique_ptr<ScreenGrabber> forWindow(WindowHandle window) override {
        return makeGdiWindowGrabber(reinterpret_cast<HWND>(window));
    }
};

}  // namespace

std::shared_ptr<ScreenGrabberFactory> makeDuplicationGrabberFactory() {
    return std::make_shared<DuplicationGrabberFactory>();
}

}  // namespace windows

std::shared_ptr<ScreenGrabberFactory> makeScreenGrabberFactory() { return windows::makeDuplicationGrabberFactory(); }

}  // namespace kavri_host::platform
