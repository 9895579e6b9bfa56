// Served devices, for the stand-ins of outside drivers: a process serves \\.\NAME through a socket in
// the state folder (devices/NAME.sock); CreateFileW of that name in any process connects to it and
// DeviceIoControl carries the code, the input and the output size there and brings back the result,
// the last error and the bytes. With nobody serving, the name does not open (ERROR_FILE_NOT_FOUND).
//
// A served device may publish device names ("\Device\...") with a volume file and a files folder, which
// DefineDosDeviceW binds to drive letters (qorwin/service.h).
#pragma once
#include "types.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::served {

// One request: the handler fills out (sized to the caller's output size) and *returned, and gives the
// result; on FALSE *error is the caller's last error.
using Handler = std::function<BOOL(DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                                   DWORD* returned, DWORD* error)>;

class Server;
// Starts serving \\.\name (letters, digits, '_' and '-'; case does not matter) on threads of its own:
// requests of each connection come in order, one handler call at a time over all connections. Null with
// *err set when the socket cannot be made or the name is served already by a live process.
QORAPI std::shared_ptr<Server> serve(const std::u16string& name, Handler handler, DWORD* err);
// Stops serving (also when the last reference goes): no handler call runs after it returns.
QORAPI void stop(const std::shared_ptr<Server>& server);

// Publishes a device name with the host path of its volume file and its files folder; read_only refuses
// writes through the letter. False with *err set when there is no state folder.
QORAPI bool publish(const std::u16string& device_name, const std::string& volume, const std::string& folder,
                    bool read_only, DWORD* err);
// Takes a name back. Letters bound to it stay until DefineDosDeviceW removes them (their volume is gone).
QORAPI void unpublish(const std::u16string& device_name);

// A folder of the state folder for a served device's own files (created; empty when there is none).
QORAPI std::string work_folder(const std::string& name);

} // namespace qor::served
