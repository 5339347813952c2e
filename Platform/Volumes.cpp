// Mounted volumes: see Volumes.h.
#include "Platform/Volumes.h"

#include <blkid/blkid.h>
#include <gio/gio.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace Varnholt::Platform {

namespace {

// ---------------------------------------------------------------------------
// Mount table lines

// The next field of the line (fields are separated by single spaces; the
// kernel escapes spaces inside a field). Empty at the end of the line.
std::string_view NextField(std::string_view line, std::size_t& position)
{
    if (position >= line.size())
        return {};
    std::size_t end = line.find(' ', position);
    if (end == std::string_view::npos)
        end = line.size();
    std::string_view field = line.substr(position, end - position);
    position = end + 1;
    return field;
}

bool ParseNumber(std::string_view text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ParseMajorMinor(std::string_view text, std::uint32_t& major, std::uint32_t& minor)
{
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    return ParseNumber(text.substr(0, colon), major) && ParseNumber(text.substr(colon + 1), minor);
}

bool IsOctal(char c)
{
    return c >= '0' && c <= '7';
}

}  // namespace

bool SplitMountInfoLine(std::string_view line, MountInfoFields& fields)
{
    std::size_t position = 0;
    std::string_view* const leading[] = {&fields.mountId, &fields.parentId,   &fields.majorMinor,
                                         &fields.root,    &fields.mountPoint, &fields.mountOptions};
    for (std::string_view* field : leading) {
        *field = NextField(line, position);
        if (field->empty())
            return false;
    }
    // Optional fields ("shared:1", "master:2" ...) up to the lone "-".
    for (;;) {
        if (position >= line.size())
            return false;
        std::string_view optional = NextField(line, position);
        if (optional == "-")
            break;
    }
    fields.fileSystemType = NextField(line, position);
    fields.source = NextField(line, position);
    fields.superOptions = NextField(line, position);
    // The source may be empty in principle, but the type never is.
    return !fields.fileSystemType.empty();
}

bool DecodeMountField(std::string_view field, std::string& out)
{
    out.clear();
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (field.size() - i < 4 || !IsOctal(field[i + 1]) || !IsOctal(field[i + 2]) || !IsOctal(field[i + 3]))
            return false;
        int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
        if (value > 255)
            return false;
        out.push_back(static_cast<char>(value));
        i += 3;
    }
    return true;
}

bool ParseMountInfoLine(std::string_view line, MountEntry& entry)
{
    MountInfoFields fields;
    if (line.size() > k_maximumMountLine || !SplitMountInfoLine(line, fields))
        return false;
    if (!ParseNumber(fields.mountId, entry.mountId) || !ParseMajorMinor(fields.majorMinor, entry.major, entry.minor))
        return false;
    if (!DecodeMountField(fields.root, entry.root) || !DecodeMountField(fields.mountPoint, entry.mountPoint) ||
        !DecodeMountField(fields.source, entry.source))
        return false;
    entry.fileSystemType.assign(fields.fileSystemType);
    return true;
}

void ForEachMountLine(std::string_view text, const std::function<void(std::string_view line)>& function)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start <= k_maximumMountLine)
            function(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<MountEntry> ParseMountTable(std::string_view text)
{
    std::vector<MountEntry> entries;
    ForEachMountLine(text, [&](std::string_view line) {
        MountEntry entry;
        if (ParseMountInfoLine(line, entry))
            entries.push_back(std::move(entry));
    });
    return entries;
}

// ---------------------------------------------------------------------------
// Sources

const VolumeSources& SystemVolumeSources()
{
    static const VolumeSources sources;
    return sources;
}

bool ReadMountTable(const VolumeSources& sources, std::string& text)
{
    text.clear();
    int fd = ::open(sources.mountTable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel reports the size of /proc files as 0, so the table is read
    // until its end. lineStart is where the line being read began; a line
    // that grows past the limit is cut off and the rest of it skipped.
    char chunk[65536];
    std::size_t lineStart = 0;
    bool skipping = false;
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        std::string_view piece(chunk, static_cast<std::size_t>(got));
        while (!piece.empty()) {
            std::size_t newline = piece.find('\n');
            std::size_t take = newline == std::string_view::npos ? piece.size() : newline + 1;
            if (!skipping)
                text.append(piece.data(), take);
            piece.remove_prefix(take);
            if (newline != std::string_view::npos) {
                // A line that ended past the limit goes; a skipped line ends
                // here, and the next one starts clean.
                if (!skipping && text.size() - lineStart - 1 > k_maximumMountLine)
                    text.resize(lineStart);
                skipping = false;
                lineStart = text.size();
            } else if (!skipping && text.size() - lineStart > k_maximumMountLine) {
                text.resize(lineStart);
                skipping = true;
            }
        }
    }
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// Label cache

namespace {

// A mount is told from a later one at the same place by its id, device and
// mount point together; ids are reused only after an unmount.
struct LabelEntry {
    std::uint32_t mountId, major, minor;
    std::string mountPoint;
    std::string source;
    bool found;
    std::string label;
};

std::mutex g_labelMutex;
std::vector<LabelEntry> g_labels;  // a handful: only named volumes get in

bool SameMount(const LabelEntry& cached, const MountEntry& volume)
{
    return cached.mountId == volume.mountId && cached.major == volume.major && cached.minor == volume.minor &&
           cached.mountPoint == volume.mountPoint && cached.source == volume.source;
}

// Forgets the labels of mounts that are gone from the table just read.
void ForgetUnmounted(const std::vector<MountEntry>& volumes)
{
    std::lock_guard<std::mutex> lock(g_labelMutex);
    std::erase_if(g_labels, [&](const LabelEntry& cached) {
        for (const MountEntry& volume : volumes)
            if (SameMount(cached, volume))
                return false;
        return true;
    });
}

std::string LastComponent(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return std::string();
    std::size_t slash = path.rfind('/', end);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

}  // namespace

bool ReadFileSystemLabel(const std::string& device, std::string& label)
{
    label.clear();
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr)
        return false;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
    const char* data = nullptr;
    std::size_t length = 0;
    bool found = blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "LABEL", &data, &length) == 0 &&
                 data != nullptr;
    // The reported length counts the terminating zero.
    if (found)
        label.assign(data, ::strnlen(data, length));
    blkid_free_probe(probe);
    return found && !label.empty();
}

bool VolumeLabel(const MountEntry& volume, std::string& label)
{
    {
        std::lock_guard<std::mutex> lock(g_labelMutex);
        for (const LabelEntry& cached : g_labels)
            if (SameMount(cached, volume)) {
                label = cached.label;
                return cached.found;
            }
    }
    // Probed outside the lock: two threads may both read a new mount's
    // label, and both get the same answer.
    LabelEntry entry{volume.mountId, volume.major, volume.minor, volume.mountPoint, volume.source, false, {}};
    // A source that is no absolute path ("tmpfs", "overlay") names no device;
    // read as a path it would probe whatever file of that name lies in the
    // current folder.
    entry.found = volume.source.starts_with('/') && ReadFileSystemLabel(volume.source, entry.label);
    label = entry.label;
    const bool found = entry.found;
    std::lock_guard<std::mutex> lock(g_labelMutex);
    bool known = false;
    for (const LabelEntry& cached : g_labels)
        known = known || SameMount(cached, volume);
    if (!known)
        g_labels.push_back(std::move(entry));
    return found;
}

std::string VolumeName(const MountEntry& volume)
{
    std::string label;
    return VolumeLabel(volume, label) ? label : LastComponent(volume.mountPoint);
}

std::string VolumeRootPath(const MountEntry& volume)
{
    if (!volume.mountPoint.empty() && volume.mountPoint.back() == '/')
        return volume.mountPoint;
    return volume.mountPoint + "/";
}

namespace {

// True when the mount point is the path or one of its leading folders.
bool MountPointContains(const std::string& mountPoint, const std::string& path)
{
    if (mountPoint == "/")
        return true;
    return path.starts_with(mountPoint) && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

bool VolumeOfPath(const char* path, MountEntry& volume, const VolumeSources& sources)
{
    std::uint32_t major = 0, minor = 0;
    if (path == nullptr || path[0] != '/' || !DeviceOfPath(path, major, minor, sources))
        return false;
    const std::string target = path;
    bool found = false;
    std::size_t longest = 0;
    for (MountEntry& candidate : ListVolumes(sources)) {
        std::string point = candidate.mountPoint;
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        if (candidate.major != major || candidate.minor != minor || !MountPointContains(point, target))
            continue;
        // ">=": of two mounts at one place, the later one is seen.
        if (!found || point.size() >= longest) {
            longest = point.size();
            volume = std::move(candidate);
            found = true;
        }
    }
    return found;
}

std::vector<MountEntry> ListVolumes(const VolumeSources& sources)
{
    std::vector<MountEntry> volumes;
    std::string text;
    if (!ReadMountTable(sources, text))
        return volumes;
    ForEachMountLine(text, [&](std::string_view line) {
        // Bind mounts of a folder are left out before anything is decoded.
        MountInfoFields fields;
        if (!SplitMountInfoLine(line, fields) || fields.root != "/")
            return;
        MountEntry entry;
        if (ParseMountInfoLine(line, entry))
            volumes.push_back(std::move(entry));
    });
    ForgetUnmounted(volumes);
    return volumes;
}

// ---------------------------------------------------------------------------
// Block devices in sysfs

namespace {

std::string DevicePath(std::uint32_t major, std::uint32_t minor, const VolumeSources& sources)
{
    return sources.sysfsRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// The device's own folder, links resolved; "" when there is none.
std::string ResolvedDeviceFolder(std::uint32_t major, std::uint32_t minor, const VolumeSources& sources)
{
    char* resolved = ::realpath(DevicePath(major, minor, sources).c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string folder = resolved;
    std::free(resolved);
    return folder;
}

// The first line of a small sysfs file, without its line end.
bool ReadSmallFile(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[64];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0)
        return false;
    text.assign(buffer, static_cast<std::size_t>(got));
    text.erase(std::min(text.find('\n'), text.size()));
    return true;
}

// SCSI peripheral type 5: a CD, DVD or Blu-ray drive (sr).
constexpr const char* k_opticalDriveType = "5";

}  // namespace

bool IsOpticalDevice(std::uint32_t major, std::uint32_t minor, const VolumeSources& sources)
{
    // Major 0 is the kernel's anonymous devices (tmpfs, overlay, proc ...):
    // never a block device, so sysfs need not be asked.
    if (major == 0)
        return false;
    // The kernel resolves ".." after the device's link, so "../device" of a
    // partition is its whole disk's. Two lookups a device, however deep the
    // sysfs tree: the disc dialog asks for every volume twice a second.
    std::string device = DevicePath(major, minor, sources);
    bool partition = ::access((device + "/partition").c_str(), F_OK) == 0;
    std::string type;
    return ReadSmallFile(device + (partition ? "/../device/type" : "/device/type"), type) && type == k_opticalDriveType;
}

bool BlockDeviceName(std::uint32_t major, std::uint32_t minor, std::string& name, const VolumeSources& sources)
{
    std::string folder = major == 0 ? std::string() : ResolvedDeviceFolder(major, minor, sources);
    name = LastComponent(folder);
    return !name.empty();
}

bool BlockDeviceNumbers(const std::string& name, std::uint32_t& major, std::uint32_t& minor,
                        const VolumeSources& sources)
{
    std::string_view plain = name;
    if (plain.starts_with("/dev/"))
        plain.remove_prefix(5);
    // One component only, so the sysfs path stays inside the class folder.
    if (plain.empty() || plain == "." || plain == ".." || plain.find('/') != std::string_view::npos)
        return false;
    std::string text;
    return ReadSmallFile(sources.sysfsRoot + "/class/block/" + std::string(plain) + "/dev", text) &&
           ParseMajorMinor(text, major, minor);
}

bool DeviceOfPath(const char* path, std::uint32_t& major, std::uint32_t& minor, const VolumeSources& sources)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    if (sources.deviceOfPath)
        return sources.deviceOfPath(path, major, minor);
    struct stat info;
    if (::stat(path, &info) != 0)
        return false;
    major = ::major(info.st_dev);
    minor = ::minor(info.st_dev);
    return true;
}

// ---------------------------------------------------------------------------
// Ejecting through udisks2

namespace {

constexpr const char* k_udisksName = "org.freedesktop.UDisks2";
constexpr const char* k_blockObjectPrefix = "/org/freedesktop/UDisks2/block_devices/";

std::atomic<std::size_t> g_pendingEjects{0};

// udisks2 names a block object after the kernel name, with every byte that
// may not appear in an object path written as "_" and two hex digits.
std::string BlockObjectPath(const std::string& kernelName)
{
    static const char hex[] = "0123456789abcdef";
    std::string path = k_blockObjectPrefix;
    for (unsigned char c : kernelName) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            path.push_back(static_cast<char>(c));
        } else {
            path.push_back('_');
            path.push_back(hex[c >> 4]);
            path.push_back(hex[c & 15]);
        }
    }
    return path;
}

// The options of both calls: never show an authentication dialog, since the
// disc dialog asks twice a second.
GVariant* NoInteractionOptions()
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(TRUE));
    return g_variant_new("(a{sv})", &options);
}

// One batch of volumes, ejected one after the other in the order given:
// each volume's unmount, drive lookup and eject finish before the next
// volume's unmount is sent.
struct EjectBatch {
    std::vector<std::string> blockPaths;
    std::size_t next = 0;
    GDBusConnection* bus = nullptr;
};

void EjectNext(EjectBatch* batch);

// The current volume is done, whatever came of it.
void VolumeDone(EjectBatch* batch)
{
    ++batch->next;
    g_pendingEjects.fetch_sub(1, std::memory_order_acq_rel);
    EjectNext(batch);
}

// A reply (or error) the eject does not need: dropped.
void DropReply(GObject* source, GAsyncResult* result)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
}

void OnEjected(GObject* source, GAsyncResult* result, gpointer data)
{
    DropReply(source, result);
    VolumeDone(static_cast<EjectBatch*>(data));
}

// The drive of the block object, from the service's answer; "" when the
// answer is not a drive object path.
std::string DriveFromReply(GVariant* reply)
{
    std::string drive;
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
        return drive;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        drive = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    // "/" is udisks2's answer for a block device without a drive.
    if (drive == "/")
        drive.clear();
    return drive;
}

void OnDrive(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* batch = static_cast<EjectBatch*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::string drive = DriveFromReply(reply);
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
    if (drive.empty()) {
        VolumeDone(batch);
        return;
    }
    g_dbus_connection_call(batch->bus, k_udisksName, drive.c_str(), "org.freedesktop.UDisks2.Drive", "Eject",
                           NoInteractionOptions(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnEjected, batch);
}

void OnUnmounted(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* batch = static_cast<EjectBatch*>(data);
    // A failed unmount (busy, not allowed) is not checked; the eject that
    // follows fails the same way and leaves the disc in.
    DropReply(source, result);
    g_dbus_connection_call(batch->bus, k_udisksName, batch->blockPaths[batch->next].c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnDrive, batch);
}

void EjectNext(EjectBatch* batch)
{
    if (batch->next < batch->blockPaths.size() && batch->bus == nullptr) {
        // No bus: every volume of the batch is done.
        g_pendingEjects.fetch_sub(batch->blockPaths.size() - batch->next, std::memory_order_acq_rel);
        batch->next = batch->blockPaths.size();
    }
    if (batch->next >= batch->blockPaths.size()) {
        if (batch->bus != nullptr)
            g_object_unref(batch->bus);
        delete batch;
        return;
    }
    g_dbus_connection_call(batch->bus, k_udisksName, batch->blockPaths[batch->next].c_str(),
                           "org.freedesktop.UDisks2.Filesystem", "Unmount", NoInteractionOptions(), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnUnmounted, batch);
}

// The ejects run on a thread of their own, with its own main context, so
// that they complete whether or not the caller runs a GLib main loop (the
// unattended front end has none), and no caller ever waits for the bus.
GMainContext* EjectContext()
{
    static GMainContext* const context = [] {
        GMainContext* created = g_main_context_new();
        std::thread([created] {
            g_main_context_push_thread_default(created);
            g_main_loop_run(g_main_loop_new(created, FALSE));
        }).detach();
        return created;
    }();
    return context;
}

void OnBus(GObject*, GAsyncResult* result, gpointer data)
{
    auto* batch = static_cast<EjectBatch*>(data);
    batch->bus = g_bus_get_finish(result, nullptr);
    // The shared connection would end the process when the bus goes away.
    if (batch->bus != nullptr)
        g_dbus_connection_set_exit_on_close(batch->bus, FALSE);
    EjectNext(batch);
}

}  // namespace

std::size_t StartEjectVolumes(const std::vector<MountEntry>& volumes, const VolumeSources& sources)
{
    auto* batch = new EjectBatch;
    for (const MountEntry& volume : volumes) {
        std::string name;
        if (BlockDeviceName(volume.major, volume.minor, name, sources))
            batch->blockPaths.push_back(BlockObjectPath(name));
    }
    std::size_t started = batch->blockPaths.size();
    if (started == 0) {
        delete batch;
        return 0;
    }
    g_pendingEjects.fetch_add(started, std::memory_order_acq_rel);
    g_main_context_invoke(
        EjectContext(),
        [](gpointer data) {
            // Inside the eject thread: the replies come back to its context.
            g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, OnBus, data);
            return G_SOURCE_REMOVE;
        },
        batch);
    return started;
}

std::size_t PendingEjects()
{
    return g_pendingEjects.load(std::memory_order_acquire);
}

}  // namespace Varnholt::Platform
