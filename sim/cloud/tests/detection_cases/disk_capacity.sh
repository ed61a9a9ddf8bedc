# Case disk_capacity of detection_e2e.sh: the sensor timers' routine disk
# capacity poll (first 60 s after the start) reaches the disk capacity actor,
# whose first report names the host's disks. Nothing else throws the poll.
disk_capacity_trigger() { return 0; }

disk_capacity_missing() {
  [ "$(count DiskCapacity DiskCount? TotalDiskSizeGiB?)" -gt 0 ] ||
    echo "no DiskCapacity with the disks counted (the sensor timers' poll, 60 s after the start)"
}

disk_capacity_verify() { return 0; }
