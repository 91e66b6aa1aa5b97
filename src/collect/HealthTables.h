#pragma once

// What the health sampler knows about the host, apart from the code that
// reads it.
namespace kovo::health {

// hwmon drivers whose temp*_input sensors are the CPU's.
inline constexpr const char* kCpuSensorDrivers[] = {"coretemp", "k10temp", "zenpower"};

// Whole disks in /proc/diskstats; partitions would count their bytes twice.
inline constexpr char kWholeDisk[] = "^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|nvme\\d+n\\d+|mmcblk\\d+)$";

// /proc/diskstats counts 512-byte sectors whatever the device's own size.
inline constexpr long long kSectorBytes = 512;

// Apache's machine-readable status page, and how long it may take. Apache
// answers it only when this header carries the secret of the configuration
// ([health] apache_status_secret).
inline constexpr char kApacheStatusUrl[] = "http://127.0.0.1/server-status?auto";
inline constexpr char kApacheStatusHeader[] = "X-Kovo-Status";
inline constexpr int kApacheStatusMs = 3000;

// Samples are kept this long.
inline constexpr int kKeepDays = 30;

// Alert thresholds unless the [health] section says otherwise.
struct Threshold {
    const char* key;
    double defaultValue;
};
inline constexpr Threshold kDiskPct{"health/disk_alert_pct", 90};
inline constexpr Threshold kMemoryPct{"health/memory_alert_pct", 90};
inline constexpr Threshold kLoadPerCpu{"health/load_alert_per_cpu", 2};
inline constexpr Threshold kTemperatureC{"health/temperature_alert_c", 85};
inline constexpr Threshold kApacheBusyPct{"health/apache_busy_alert_pct", 90};

} // namespace kovo::health
