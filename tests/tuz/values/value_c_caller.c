/* The value header used from C99, as hosted applications use it: build an
 * object with nested values, then read it back through lookups and an
 * iteration. Compiled twice, by gcc in strict C99 and by TinyCC; returns the
 * number of mismatches. */
#include <string.h>
#include <tuz/value.h>

int VALUE_C_CALLER(void);

int VALUE_C_CALLER(void)
{
    int bad = 0;
    xvalue *config = tuzValueObject();
    xvalue *tags = tuzValueArray();
    xvalue *port;
    xvalue *item;
    xvalueiter it;
    xvaluekey key;
    xstrview text;
    int64 number = 0;
    size_t fields = 0;

    bad += !tuzValueObjectSetNew(config, TUZ_STR_LITERAL("name"), tuzValueString(TUZ_STR_LITERAL("nuvo")));
    bad += !tuzValueObjectSetNew(config, TUZ_STR_LITERAL("port"), tuzValueInt(8080));
    bad += !tuzValueArrayAppendNew(tags, tuzValueString(TUZ_STR_LITERAL("fast")));
    bad += !tuzValueArrayAppendNew(tags, tuzValueBool(true));
    bad += !tuzValueObjectSetTake(config, TUZ_STR_LITERAL("tags"), &tags);
    bad += tags != NULL;

    port = tuzValueObjectGet(config, TUZ_STR_LITERAL("port"));
    bad += !tuzValueGetInt(port, &number) || number != 8080;
    bad += !tuzValueGetString(tuzValueObjectGet(config, TUZ_STR_LITERAL("name")), &text);
    bad += text.Size != 4 || memcmp(text.Data, "nuvo", 4) != 0;
    item = tuzValueArrayAt(tuzValueObjectGet(config, TUZ_STR_LITERAL("tags")), -1);
    bad += tuzValueType(item) != XVALUE_BOOL || !tuzValueTruthy(item);

    memset(&it, 0, sizeof it);
    bad += !tuzValueIterBegin(config, &it);
    while (tuzValueIterNext(&it, &key))
        fields += key.Type == XVALUE_KEY_STRING;
    tuzValueIterEnd(&it);
    bad += fields != 3;
    bad += strcmp(tuzValueTypeName(tuzValueType(config)), "object") != 0;

    tuzValueRelease(config);
    return bad;
}
