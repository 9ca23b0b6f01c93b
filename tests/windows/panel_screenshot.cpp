// Takes the documentation's picture of the Windows panel: starts
// Kestrun_IO_Sample.exe from its folder, waits for the panel, and writes the
// panel window, frame included, as it is on the screen to a PNG file.
//   panel_screenshot <folder of Kestrun_IO_Sample.exe> <out.png>
#include "panel_ui.h"

#include <wincodec.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Encodes tightly packed rows of four bytes per pixel, top row first, as a PNG. The && chain stops
// at the first call that fails, so no step runs on an interface that an earlier one did not
// deliver. COM must already be initialised on the calling thread.
bool Write_Png(const wchar_t *path, int width, int height, const std::vector<BYTE> &bgra)
{
    IWICImagingFactory *factory = nullptr;
    IWICStream *stream = nullptr;
    IWICBitmapEncoder *encoder = nullptr;
    IWICBitmapFrameEncode *frame = nullptr;
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                         reinterpret_cast<void **>(&factory))) &&
              SUCCEEDED(factory->CreateStream(&stream)) &&
              SUCCEEDED(stream->InitializeFromFilename(path, GENERIC_WRITE)) &&
              SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
              SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
              SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
              SUCCEEDED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
              SUCCEEDED(frame->SetPixelFormat(&format)) &&
              SUCCEEDED(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(width) * 4,
                                           static_cast<UINT>(bgra.size()), const_cast<BYTE *>(bgra.data()))) &&
              SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
    // Pointers the chain never reached are still null and are skipped, so success and failure
    // share this cleanup.
    for (IUnknown *object : {static_cast<IUnknown *>(frame), static_cast<IUnknown *>(encoder),
                             static_cast<IUnknown *>(stream), static_cast<IUnknown *>(factory)})
        if (object)
            object->Release();
    return ok;
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the wide-character entry point
int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        std::fputs("usage: panel_screenshot <folder of Kestrun_IO_Sample.exe> <out.png>\n", stderr);
        return 2;
    }
    std::wstring folder = argv[1];
    // The quotes keep a folder name with spaces in one argument. The string is a modifiable
    // variable because CreateProcessW may write into its command-line buffer.
    std::wstring commandLine = L"\"" + folder + L"\\Kestrun_IO_Sample.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
        std::fputs("panel_screenshot: cannot start Kestrun_IO_Sample.exe\n", stderr);
        return 1;
    }

    // Failure is the default: only a written PNG changes it to 0, so a timeout also returns 1.
    int status = 1;
    panel_test::Ui ui = panel_test::Ui::Of_Process(process.dwProcessId);
    try {
        HWND panel = ui.Visible_Panel();
        Sleep(500); // painting settles
        RECT rect;
        GetWindowRect(panel, &rect);
        const int width = rect.right - rect.left, height = rect.bottom - rect.top;

        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        BITMAPINFO info{};
        // The negative height makes the bitmap top-down, so its first bytes are the top row. At 32
        // bits a pixel the rows need no padding: a width of 3 gives 12 bytes.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void *bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
        // GDI may batch drawing calls, so the copy must be finished before the bits are read
        // directly.
        GdiFlush();
        const auto *first = static_cast<const BYTE *>(bits);
        // The vector takes its own copy because DeleteObject frees the memory behind bits. A 400
        // by 300 window gives 480000 bytes.
        std::vector<BYTE> pixels(first, first + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        // The bitmap has to leave the device context before it can be deleted.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);

        // Write_Png needs COM, and releases its interfaces before the CoUninitialize below.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        status = Write_Png(argv[2], width, height, pixels) ? 0 : 1;
        if (status != 0)
            std::fputs("panel_screenshot: cannot write the PNG file\n", stderr);
        CoUninitialize();
        // The panel is asked to close even when the PNG could not be written.
        PostMessageW(panel, WM_CLOSE, 0, 0);
    } catch (const panel_test::Timeout &timeout) {
        std::fprintf(stderr, "panel_screenshot: %s\n", timeout.what());
        // After a timeout there may be no panel to receive WM_CLOSE, so the process is ended
        // directly.
        TerminateProcess(process.hProcess, 1);
    }
    // Waits at most ten seconds for the exit; the outcome does not alter the status.
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}
