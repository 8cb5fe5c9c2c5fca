/* Growable owned byte buffers (xbuffer). A zero-filled record is a valid empty
 * buffer; growth, aliasing and range rules are those of the arrays in
 * <tuz/array.h>, specialised to bytes. */
#ifndef TUZ_BUFFER_H
#define TUZ_BUFFER_H

#include <tuz/codec.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_BUFFER
#define TUZ_FEATURE_BUFFER 1
#endif
#else
#if defined(TUZ_FEATURE_BUFFER) && !defined(TUZ_FEATURE_CODEC)
#error "TUZ_FEATURE_BUFFER requires codec"
#endif
#endif

#ifdef TUZ_FEATURE_BUFFER

TUZ_BEGIN_DECLS

typedef struct xbuffer {
    bytes Data;       /* runtime heap block, or NULL */
    size_t Size;      /* valid bytes */
    size_t Capacity;  /* bytes writable without reallocation */
} xbuffer;

bool tuzBufferInit(xbuffer *pBuffer);
xbuffer *tuzBufferCreate(void);
void tuzBufferUnit(xbuffer *pBuffer);
/* Same as tuzBufferUnit: frees the storage and empties the record. */
void tuzBufferReset(xbuffer *pBuffer);
void tuzBufferDestroy(xbuffer *pBuffer);
void tuzBufferClear(xbuffer *pBuffer);
xbytesview tuzBufferView(const xbuffer *pBuffer);
bool tuzBufferReserve(xbuffer *pBuffer, size_t iCapacity);
bool tuzBufferResize(xbuffer *pBuffer, size_t iSize);
bool tuzBufferTrim(xbuffer *pBuffer);
bytes tuzBufferAdd(xbuffer *pBuffer, size_t iCount);
bytes tuzBufferInsertSpace(xbuffer *pBuffer, size_t iOffset, size_t iCount);
bool tuzBufferAssign(xbuffer *pBuffer, xbytesview Source);
bool tuzBufferAppend(xbuffer *pBuffer, xbytesview Source);
bool tuzBufferAppendByte(xbuffer *pBuffer, uint8 iByte);
bool tuzBufferInsert(xbuffer *pBuffer, size_t iOffset, xbytesview Source);
bool tuzBufferWrite(xbuffer *pBuffer, size_t iOffset, xbytesview Source);
bool tuzBufferRemove(xbuffer *pBuffer, size_t iOffset, size_t iCount);
bool tuzBufferSetTake(xbuffer *pBuffer, bytes *pSlot, size_t iSize, size_t iCapacity);
bytes tuzBufferTake(xbuffer *pBuffer, size_t *pSize, size_t *pCapacity);
xbuffer *tuzBufferFrom(xbytesview Source);
xbuffer *tuzBufferCreateTake(bytes *pSlot, size_t iSize, size_t iCapacity);
/* Strict decoders into a new buffer; iFlags are XHEX_ flags. */
xbuffer *tuzBufferFromHex(xstrview Text, uint32 iFlags);
xbuffer *tuzBufferFromBase64(xstrview Text, const xbase64config *pConfig);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_BUFFER */

#endif
