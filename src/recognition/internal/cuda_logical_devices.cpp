/*
 * Finds the nvidia-smi record behind each CUDA ordinal, or makes a bare placeholder when that
 * cannot be settled. logical_cuda_devices indexes the physical records by UUID and then tries, for
 * each ordinal, the driver's UUID list, the mask token at the same position, or the sole physical
 * record. visible_device_mask supplies the tokens, and masked_device_count turns such tokens into
 * a count. A plain number in the mask counts as a device there, but by itself names no record.
 */
#include "recognition/internal/cuda_logical_devices.h"

#include <algorithm>
#include <map>

#include "core/text.h"

namespace tindrel::recognition::internal {

namespace {

bool all_digits(std::string_view token) {
    return !token.empty() &&
           std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one record whose UUID starts with the token or begins it; none when several or none do.
const CudaDeviceInfo* by_uuid_prefix(const std::vector<CudaDeviceInfo>& physical, std::string_view token) {
    const CudaDeviceInfo* match = nullptr;
    for (const auto& device : physical) {
        if (!device.uuid) continue;
        const std::string_view uuid = *device.uuid;
        // Either text may be the shorter one: the token "GPU-1a" matches a UUID "GPU-1a2b", and a
        // longer token matches a UUID it begins with.
        if (uuid.starts_with(token) || token.starts_with(uuid)) {
            // A second match makes the token ambiguous, as "GPU-" is with two cards, and no record
            // is better than a wrong one.
            if (match != nullptr) return nullptr;
            match = &device;
        }
    }
    return match;
}

// The physical record a mask token names. A number is nvidia-smi's numbering, which need not be
// CUDA's, so it names nothing for certain.
const CudaDeviceInfo* by_mask_token(const std::vector<CudaDeviceInfo>& physical,
                                    const std::map<std::string, const CudaDeviceInfo*, std::less<>>& uuids,
                                    const std::string& token) {
    if (all_digits(token)) return nullptr;
    if (const auto exact = uuids.find(token); exact != uuids.end()) return exact->second;
    // An empty token is a prefix of every UUID, so with a single card the prefix search would
    // accept it.
    if (token.empty()) return nullptr;
    return by_uuid_prefix(physical, token);
}

}  // namespace

std::optional<std::vector<std::string>> visible_device_mask(const core::Environment& environment) {
    const auto value = environment.get("CUDA_VISIBLE_DEVICES");
    if (!value) return std::nullopt;
    std::vector<std::string> tokens;
    // This view points into the string held by `value`, which must stay alive and unchanged until
    // the loop ends.
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        // Without a comma the whole rest is taken. A variable set to nothing therefore gives one
        // empty token, not an empty list, and "0,,1" gives three tokens.
        tokens.emplace_back(core::strip_blanks(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return tokens;
}

int masked_device_count(const std::vector<std::string>& mask) {
    int count = 0;
    for (const auto& token : mask) {
        // Counting stops here instead of skipping the token, because CUDA ignores whatever follows
        // an invalid entry: "0,1,-1,2" counts 2.
        if (token.empty() || token == "-1") break;
        if (!all_digits(token) && !token.starts_with("GPU-") && !token.starts_with("MIG-")) break;
        ++count;
    }
    return count;
}

std::vector<CudaDeviceInfo> logical_cuda_devices(int count, const std::vector<CudaDeviceInfo>& physical,
                                                 const core::Environment& environment,
                                                 const std::function<std::vector<std::string>()>& inventory) {
    const auto mask = visible_device_mask(environment);
    std::map<std::string, const CudaDeviceInfo*, std::less<>> uuids;
    for (const auto& device : physical) {
        // The map points into `physical`, so that vector must not change while the map is in use.
        // Of two records with the same UUID the later one wins.
        if (device.uuid) uuids.insert_or_assign(*device.uuid, &device);
    }
    std::vector<std::string> logical_uuids;
    // With no mask and at most one physical record the driver's list would settle nothing more, so
    // the driver library is not loaded for it.
    if (count > 0 && (mask || physical.size() > 1)) {
        logical_uuids = inventory();
        if (logical_uuids.size() > static_cast<std::size_t>(count))
            logical_uuids.resize(static_cast<std::size_t>(count));
    }

    std::vector<CudaDeviceInfo> devices;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        const auto position = static_cast<std::size_t>(ordinal);
        const CudaDeviceInfo* mapped = nullptr;
        if (position < logical_uuids.size()) {
            const auto found = uuids.find(logical_uuids[position]);
            // A driver UUID that nvidia-smi did not list leaves the ordinal unmapped; the mask is
            // not tried, since the driver's answer outranks it. The mask serves only ordinals
            // beyond the end of the driver's list.
            mapped = found != uuids.end() ? found->second : nullptr;
        } else if (mask) {
            if (position < mask->size()) mapped = by_mask_token(physical, uuids, (*mask)[position]);
        } else if (physical.size() == 1 && count == 1) {
            // One device on each side and no mask leaves only one possible pairing.
            mapped = &physical.front();
        }

        CudaDeviceInfo device;
        device.index = ordinal;
        if (mapped == nullptr) {
            device.name = "CUDA GPU " + std::to_string(ordinal);
        } else {
            device.name = mapped->name;
            device.memory_total_mb = mapped->memory_total_mb;
            device.uuid = mapped->uuid;
            device.memory_free_mb = mapped->memory_free_mb;
            // The record's own index stands in when it has no physical index, so a mapped device
            // keeps its nvidia-smi number beside the logical one.
            device.physical_index = mapped->physical_index.value_or(mapped->index);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace tindrel::recognition::internal
