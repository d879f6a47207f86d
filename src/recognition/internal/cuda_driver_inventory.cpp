/*
 * Asks the CUDA driver which devices this process can see and writes each raw UUID in nvidia-smi's
 * text form. query_cuda_driver_inventory loads the driver library for one call, looks up its entry
 * points by name, initializes it and walks the ordinals from 0, so a position in the returned list
 * is a CUDA ordinal. read_driver_inventory prefers the caller's own inventory function and turns
 * an exception from either source into an empty list. An empty list therefore means "not known" as
 * well as "no device".
 */
#include "recognition/internal/cuda_driver_inventory.h"

#include <algorithm>
#include <iterator>

#include "recognition/internal/cuda_seams.h"

#if defined(__linux__)
#include <dlfcn.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace tindrel::recognition::internal {

namespace {

// The few driver entry points used here, declared as the driver exports them (no CUDA header
// is needed to build the program).
using CuResult = int;  // CUresult; 0 is CUDA_SUCCESS
using CuDevice = int;  // CUdevice
// The driver writes through a pointer to this struct, so it must stay exactly 16 plain bytes.
struct CuUuid {
    unsigned char bytes[16];
};
using CuInit = CuResult (*)(unsigned int flags);
using CuDeviceGetCount = CuResult (*)(int* count);
using CuDeviceGet = CuResult (*)(CuDevice* device, int ordinal);
using CuDeviceGetUuid = CuResult (*)(CuUuid* uuid, CuDevice device);

#if defined(__linux__) || defined(_WIN32)

// The driver library, loaded for one inventory and released afterwards.
class DriverLibrary {
public:
    DriverLibrary() {
#if defined(__linux__)
        handle_ = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
#else
        handle_ = ::LoadLibraryA("nvcuda.dll");
#endif
    }
    ~DriverLibrary() {
        if (handle_ == nullptr) return;
#if defined(__linux__)
        ::dlclose(handle_);
#else
        ::FreeLibrary(handle_);
#endif
    }
    // The destructor releases the handle, so a copy would release it a second time.
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    bool loaded() const {
        return handle_ != nullptr;
    }

    template <typename Function>
    Function entry(const char* name) const {
#if defined(__linux__)
        return reinterpret_cast<Function>(::dlsym(handle_, name));
#else
        return reinterpret_cast<Function>(::GetProcAddress(handle_, name));
#endif
    }

private:
#if defined(__linux__)
    void* handle_ = nullptr;
#else
    HMODULE handle_ = nullptr;
#endif
};

#endif

}  // namespace

std::string format_cuda_uuid(const std::array<unsigned char, 16>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text = "GPU-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 split the bytes 4-2-2-2-6, which makes the digits
        // 8-4-4-4-12. A byte 0xA7 adds "a" and then "7".
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<std::string> query_cuda_driver_inventory() {
#if defined(__linux__) || defined(_WIN32)
    // The function pointers fetched below are valid only while the library is loaded, so this
    // object must outlive the last driver call.
    const DriverLibrary driver;
    if (!driver.loaded()) return {};
    const auto init = driver.entry<CuInit>("cuInit");
    const auto get_count = driver.entry<CuDeviceGetCount>("cuDeviceGetCount");
    const auto get_device = driver.entry<CuDeviceGet>("cuDeviceGet");
    auto get_uuid = driver.entry<CuDeviceGetUuid>("cuDeviceGetUuid_v2");
    // A driver that does not export the newer entry point is asked through the older one, which
    // takes the same arguments.
    if (get_uuid == nullptr) get_uuid = driver.entry<CuDeviceGetUuid>("cuDeviceGetUuid");
    if (init == nullptr || get_count == nullptr || get_device == nullptr || get_uuid == nullptr) return {};
    int count = 0;
    // The driver must be initialized before any other call; the short circuit keeps that order and
    // skips the count when initialization fails.
    if (init(0) != 0 || get_count(&count) != 0 || count <= 0) return {};
    std::vector<std::string> uuids;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CuDevice device = 0;
        CuUuid uuid{};
        // One failing device drops the whole list: leaving it out would move the later UUIDs down
        // to ordinals that are not theirs.
        if (get_device(&device, ordinal) != 0 || get_uuid(&uuid, device) != 0) return {};
        std::array<unsigned char, 16> bytes{};
        std::copy(std::begin(uuid.bytes), std::end(uuid.bytes), bytes.begin());
        uuids.push_back(format_cuda_uuid(bytes));
    }
    return uuids;
#else
    return {};
#endif
}

std::vector<std::string> read_driver_inventory(const CudaProbeSeams& seams) {
    try {
        return seams.driver_inventory ? seams.driver_inventory() : query_cuda_driver_inventory();
    } catch (...) {
        return {};
    }
}

}  // namespace tindrel::recognition::internal
