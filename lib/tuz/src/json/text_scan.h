/* The text scanner every notation reader of the runtime runs: JSON grammar,
 * limits, UTF-8 and escape rules, number classification and locations, with
 * events handed to a procedure one by one. Mode 0 is JSON; mode 1 is mure,
 * which adds tag names (after the literals null, true and false), "set[",
 * "intmap{" with int64 keys and scalar tags name("payload") as TAG events. */
#ifndef TUZ_JSON_TEXT_SCAN_H
#define TUZ_JSON_TEXT_SCAN_H

#include <tuz/json.h>

TUZ_BEGIN_DECLS

typedef enum xtexteventtype {
    XTEXT_NULL = 0,
    XTEXT_BOOL = 1,
    XTEXT_INT = 2,
    XTEXT_FLOAT = 3,
    XTEXT_STRING = 4,
    XTEXT_TAG = 5,
    XTEXT_ARRAY_BEGIN = 6,
    XTEXT_ARRAY_END = 7,
    XTEXT_INT_MAP_BEGIN = 8,
    XTEXT_INT_MAP_END = 9,
    XTEXT_SET_BEGIN = 10,
    XTEXT_SET_END = 11,
    XTEXT_OBJECT_BEGIN = 12,
    XTEXT_OBJECT_END = 13,
    XTEXT_UINT = 14,
    XTEXT_NUMBER = 15 /* lossless scans only */
} xtexteventtype;

/* Scanner codes the error procedure maps to its module's codes. */
typedef enum xtextcode {
    XTEXT_CODE_SYNTAX = 0,
    XTEXT_CODE_LIMIT = 1,
    XTEXT_CODE_NUMBER = 2,
    XTEXT_CODE_STATE = 3
} xtextcode;

typedef struct xtextscanconfig {
    uint32_t Mode;           /* 0 JSON, 1 mure */
    uint32_t Flags;          /* XJSON_READ_COMMENTS, XJSON_READ_TRAILING_COMMA */
    bool BigIntegerAsFloat;
    bool Lossless;           /* JSON mode only */
    bool VisitorRaises;      /* the event procedure raises every failure it answers */
    uint32_t MaxDepth;
    size_t MaxInputBytes;
    size_t MaxStringBytes;
    size_t MaxValues;
    size_t MaxContainerItems;
    size_t *ValueBudget;     /* shared by several scans, or NULL */
} xtextscanconfig;

typedef struct xtextevent {
    xtexteventtype Kind;
    xjsonlocation Location;
    size_t Depth;
    xvaluekey Key;
    xstrview Raw;
    union {
        bool Boolean;
        int64 Integer;
        uint64 Unsigned;
        double Float;
        xstrview String;
        struct {
            xstrview Name;
            xstrview Payload;
        } Tag;
    } Value;
} xtextevent;

/* Answers XJSON_VISIT_NEXT, _STOP or _FAIL. */
typedef int32_t (*xtexteventproc)(const xtextevent *event, ptr user);
/* location is NULL for a failure without one. */
typedef void (*xtexterrorproc)(xerrkind kind, int32_t code, cstr message, const xjsonlocation *location,
                               ptr user);

/* -1 failed, 0 done, 1 stopped by the event procedure. Without an event
 * procedure the text is only validated; without materialise escaped strings
 * are not decoded into memory (their views are the raw text). */
int tuzTextScan(xstrview text, const xtextscanconfig *config, xtexteventproc eventProc, ptr eventUser,
                xtexterrorproc errorProc, ptr errorUser, bool materialise);

TUZ_END_DECLS

#endif
