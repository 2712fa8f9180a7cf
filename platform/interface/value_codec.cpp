// Values to and from parcels, by type: the encodings of docs/protocol.md, in one place for the
// tools. Generated code writes the same bytes through the same Parcel calls (interface_codec.h).
#include <climits>

#include "ipcpoke/interface_codec.h"
#include "ipcpoke/interface_values.h"

namespace ipcpoke {
namespace {

status_t writeSlots(const InterfaceDefinition& definition, const std::vector<NamedType>& slots,
                    const std::vector<InterfaceValue>& values, Parcel* parcel) {
  if (values.size() != slots.size()) return BAD_VALUE;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (status_t status = writeValue(definition, slots[i].type, values[i], parcel); status != OK) {
      return status;
    }
  }
  return OK;
}

status_t readSlots(const InterfaceDefinition& definition, const std::vector<NamedType>& slots,
                   const Parcel& parcel, std::vector<InterfaceValue>* values) {
  values->resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (status_t status = readValue(definition, slots[i].type, parcel, &(*values)[i]); status != OK) {
      return status;
    }
  }
  return OK;
}

}  // namespace

status_t writeValue(const InterfaceDefinition& definition, const InterfaceType& type,
                    const InterfaceValue& value, Parcel* parcel) {
  switch (type.kind()) {
    case TypeKind::INT32:
      if (value.integer < INT32_MIN || value.integer > INT32_MAX) return BAD_VALUE;
      return parcel->writeInt32(static_cast<int32_t>(value.integer));
    case TypeKind::UINT32:
      if (value.integer < 0 || value.integer > UINT32_MAX) return BAD_VALUE;
      return parcel->writeUint32(static_cast<uint32_t>(value.integer));
    case TypeKind::INT64: return parcel->writeInt64(value.integer);
    case TypeKind::BOOL:
      if (value.integer != 0 && value.integer != 1) return BAD_VALUE;
      return parcel->writeBool(value.integer == 1);
    case TypeKind::DOUBLE: return parcel->writeDouble(value.real);
    case TypeKind::STRING:
      if (value.isNull) return BAD_VALUE;
      return parcel->writeString16(value.text.data(), value.text.size());
    case TypeKind::NULLABLE_STRING:
      if (value.isNull) return parcel->writeNullString16();
      return parcel->writeString16(value.text.data(), value.text.size());
    case TypeKind::BINDER: return parcel->writeStrongBinder(nullptr);
    case TypeKind::BYTES: return parcel->writeByteArray(value.bytes.data(), value.bytes.size());
    case TypeKind::ARRAY: {
      if (value.items.size() > INT32_MAX) return TOO_LARGE;
      if (status_t status = parcel->writeInt32(static_cast<int32_t>(value.items.size()));
          status != OK) {
        return status;
      }
      for (const InterfaceValue& item : value.items) {
        if (status_t status = writeValue(definition, type.element(), item, parcel); status != OK) {
          return status;
        }
      }
      return OK;
    }
    case TypeKind::STRUCT:
      if (type.structIndex() >= definition.structs.size()) return BAD_VALUE;
      return writeSlots(definition, definition.structs[type.structIndex()].fields, value.items,
                        parcel);
  }
  return BAD_VALUE;
}

status_t readValue(const InterfaceDefinition& definition, const InterfaceType& type,
                   const Parcel& parcel, InterfaceValue* value) {
  *value = InterfaceValue();
  switch (type.kind()) {
    case TypeKind::INT32: {
      int32_t word = 0;
      status_t status = parcel.readInt32(&word);
      value->integer = word;
      return status;
    }
    case TypeKind::UINT32: {
      uint32_t word = 0;
      status_t status = parcel.readUint32(&word);
      value->integer = word;
      return status;
    }
    case TypeKind::INT64: return parcel.readInt64(&value->integer);
    case TypeKind::BOOL: {
      bool flag = false;
      status_t status = parcel.readBool(&flag);
      value->integer = flag ? 1 : 0;
      return status;
    }
    case TypeKind::DOUBLE: return parcel.readDouble(&value->real);
    case TypeKind::STRING:
    case TypeKind::NULLABLE_STRING: {
      String16 text;
      status_t status = parcel.readString16(&text, &value->isNull);
      if (status != OK) return status;
      if (value->isNull && type.kind() == TypeKind::STRING) return BAD_VALUE;
      value->text.assign(text.view());
      return OK;
    }
    case TypeKind::BINDER: return parcel.readNullBinder();
    case TypeKind::BYTES: return parcel.readByteArray(&value->bytes);
    case TypeKind::ARRAY: {
      size_t count = 0;
      if (status_t status = codec::readCount(parcel, &count); status != OK) return status;
      value->items.resize(count);
      for (InterfaceValue& item : value->items) {
        if (status_t status = readValue(definition, type.element(), parcel, &item); status != OK) {
          return status;
        }
      }
      return OK;
    }
    case TypeKind::STRUCT:
      if (type.structIndex() >= definition.structs.size()) return BAD_VALUE;
      return readSlots(definition, definition.structs[type.structIndex()].fields, parcel,
                       &value->items);
  }
  return BAD_VALUE;
}

status_t writeRequest(const InterfaceDefinition& definition, const MethodDefinition& method,
                      const std::vector<InterfaceValue>& arguments, Parcel* request) {
  if (status_t status = request->writeInterfaceToken(String16(definition.name.c_str()));
      status != OK) {
    return status;
  }
  if (status_t status = writeSlots(definition, method.arguments, arguments, request); status != OK) {
    return status;
  }
  return request->errorCheck();
}

status_t readReply(const InterfaceDefinition& definition, const MethodDefinition& method,
                   const Parcel& reply, std::vector<InterfaceValue>* results) {
  std::vector<InterfaceValue> read;
  reply.setDataPosition(0);
  if (status_t status = readSlots(definition, method.results, reply, &read); status != OK) {
    return status;
  }
  if (reply.dataAvail() != 0) return BAD_VALUE;
  *results = std::move(read);
  return OK;
}

status_t readRequest(const InterfaceDefinition& definition, const MethodDefinition& method,
                     const Parcel& request, std::vector<InterfaceValue>* arguments) {
  std::vector<InterfaceValue> read;
  request.setDataPosition(0);
  if (status_t status = request.enforceInterface(String16(definition.name.c_str()));
      status != OK) {
    return status;
  }
  if (status_t status = readSlots(definition, method.arguments, request, &read); status != OK) {
    return status;
  }
  if (request.dataAvail() != 0) return BAD_VALUE;
  *arguments = std::move(read);
  return OK;
}

}  // namespace ipcpoke
