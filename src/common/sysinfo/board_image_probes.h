// Three machine probes of the event reports: the mainboard's maker, the type of the disc that holds
// the product's Android image, and the storage bus of the volume that holds the Image module folder.
#pragma once

#include <cstdint>
#include <string>

// Asks the firmware for the mainboard's maker and keeps the text (blanks and line ends removed) in a
// process-wide text; the caller runs it under a once-only guard and then reads `BaseBoardVendor`.
void GetBaseBoardVendor();
std::string BaseBoardVendor();

// The machine-wide number "VDIImageDiscType" of the product, kept once found; 0 while missing.
int32_t GetVdiImageDiscType();

// Refreshes the process-wide bus type (a STORAGE_BUS_TYPE number; 7 is USB) of the volume that holds
// the Image module folder; 0 when it cannot be told. `GetImageDiskBusType` reads it.
void QueryImageDiskBusType();
int32_t GetImageDiskBusType();
