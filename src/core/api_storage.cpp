/*
 * Each method throws std::logic_error with its own name in the text before touching a drive, a
 * file or the network. Callers get an exception, never an empty list or a false that could pass
 * for a real answer.
 */
#include <stdexcept>

#include "core/api.h"

// Placeholder bodies until the operations behind these methods are built.
namespace core::api {

json Api::get_drives() { throw std::logic_error("get_drives is not available in this build"); }
json Api::list_files(const json&) { throw std::logic_error("list_files is not available in this build"); }
json Api::list_all_files(const json&) { throw std::logic_error("list_all_files is not available in this build"); }
// A drive that cannot be read and one that can give the same exception, so the outcome says
// nothing about the drive.
json Api::is_drive_readable(const json&) { throw std::logic_error("is_drive_readable is not available in this build"); }
json Api::check_tesla_structure(const json&) { throw std::logic_error("check_tesla_structure is not available in this build"); }
json Api::scan_footage(const json&) { throw std::logic_error("scan_footage is not available in this build"); }
json Api::prepare_upload_set(const json&, const json&) { throw std::logic_error("prepare_upload_set is not available in this build"); }
json Api::list_deletable_footage(const json&, const json&) { throw std::logic_error("list_deletable_footage is not available in this build"); }
// Throws before looking at its argument, so no file is removed.
json Api::delete_footage(const json&) { throw std::logic_error("delete_footage is not available in this build"); }
json Api::get_network_speed() { throw std::logic_error("get_network_speed is not available in this build"); }
// Unlike core::device::device_mac, which reports an unknown address as "", this throws and does
// not consult that function.
json Api::get_device_mac() { throw std::logic_error("get_device_mac is not available in this build"); }
json Api::get_cpu_core_count() { throw std::logic_error("get_cpu_core_count is not available in this build"); }
// No batch state is kept, so the order of calls among start, cancel and upload makes no
// difference.
json Api::start_upload_batch() { throw std::logic_error("start_upload_batch is not available in this build"); }
json Api::cancel_upload() { throw std::logic_error("cancel_upload is not available in this build"); }
json Api::upload_file_bytes(const json&, const json&, const json&) { throw std::logic_error("upload_file_bytes is not available in this build"); }

}  // namespace core::api
