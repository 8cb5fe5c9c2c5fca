/* Templates: text with tags ({$path}, {%number:format}, {&time:format},
 * {?condition:yes:no}, {#if:…}…{#end}, loops, definitions, includes, raw
 * blocks and registered extensions) compiled once into an immutable,
 * reference-counted xtemplate that any number of threads render over xvalue
 * data, each render with its own budgets. Errors are raised in the domain
 * "tuz.template"; source positions travel as
 * "offset=N;size=N;line=N;column=N" data (tuzTemplateErrorLocation).
 *
 * HTML escaping is opt-in: renders for HTML output start from
 * tuzTemplateRenderHtmlConfigInit, which escapes the text of every output
 * tag (never template text, raw bodies or inline-condition texts).
 * Include names come from the template and its data: a Resolve callback
 * must treat them as untrusted (no file paths built from them unchecked). */
#ifndef TUZ_TEMPLATE_H
#define TUZ_TEMPLATE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/string.h>
#include <tuz/value.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TEMPLATE
#define TUZ_FEATURE_TEMPLATE 1
#endif
#else
#if defined(TUZ_FEATURE_TEMPLATE) && (!defined(TUZ_FEATURE_VALUE) || !defined(TUZ_FEATURE_STRING))
#error "TUZ_FEATURE_TEMPLATE requires value and string"
#endif
#endif

#ifdef TUZ_FEATURE_TEMPLATE

TUZ_BEGIN_DECLS

#define TUZ_TEMPLATE_DOMAIN "tuz.template"

/* Compile defaults. */
#define XTEMPLATE_SOURCE_DEFAULT ((size_t)16777216)
#define XTEMPLATE_NODES_DEFAULT ((size_t)1000000)
#define XTEMPLATE_PATH_SEGMENTS_DEFAULT ((size_t)1000000)
#define XTEMPLATE_PATH_DEPTH_DEFAULT ((size_t)64)
#define XTEMPLATE_EXPRESSIONS_DEFAULT ((size_t)1000000)
#define XTEMPLATE_BLOCK_DEPTH_DEFAULT ((size_t)64)
#define XTEMPLATE_EXPRESSION_DEPTH_DEFAULT ((size_t)128)
#define XTEMPLATE_ARGUMENTS_DEFAULT ((size_t)1000000)
#define XTEMPLATE_CALL_ARGUMENTS_DEFAULT ((size_t)256)

/* Render defaults. */
#define XTEMPLATE_OUTPUT_DEFAULT ((size_t)16777216)
#define XTEMPLATE_STEPS_DEFAULT ((size_t)10000000)
#define XTEMPLATE_RENDER_DEPTH_DEFAULT ((size_t)64)
#define XTEMPLATE_LOOP_DEFAULT ((size_t)1000000)
#define XTEMPLATE_INCLUDE_DEPTH_DEFAULT ((size_t)32)

typedef enum xtemplateerror {
    XTEMPLATE_ERROR_CONFIG = 1,
    XTEMPLATE_ERROR_SYNTAX = 2,
    XTEMPLATE_ERROR_LIMIT = 3,
    XTEMPLATE_ERROR_UNDEFINED = 4,
    XTEMPLATE_ERROR_TYPE = 5,
    XTEMPLATE_ERROR_FORMAT = 6,
    XTEMPLATE_ERROR_ITERATE = 7,
    XTEMPLATE_ERROR_WRITE = 8,
    XTEMPLATE_ERROR_CALLBACK = 9,
    XTEMPLATE_ERROR_INCLUDE = 10,
    XTEMPLATE_ERROR_CYCLE = 11
} xtemplateerror;

typedef enum xtemplatenodetype {
    XTEMPLATE_NODE_TEXT = 1,
    XTEMPLATE_NODE_OUTPUT = 2,
    XTEMPLATE_NODE_INLINE_IF = 3,
    XTEMPLATE_NODE_IF = 4,
    XTEMPLATE_NODE_FOR = 5,
    XTEMPLATE_NODE_FOREACH = 6,
    XTEMPLATE_NODE_BREAK = 7,
    XTEMPLATE_NODE_CONTINUE = 8,
    XTEMPLATE_NODE_DEFINE = 9,
    XTEMPLATE_NODE_INCLUDE = 10,
    XTEMPLATE_NODE_RAW = 11,
    XTEMPLATE_NODE_EXTENSION = 12
} xtemplatenodetype;

typedef enum xtemplateoutputtype {
    XTEMPLATE_OUTPUT_NONE = 0,
    XTEMPLATE_OUTPUT_TEXT = 1,
    XTEMPLATE_OUTPUT_NUMBER = 2,
    XTEMPLATE_OUTPUT_TIME = 3
} xtemplateoutputtype;

typedef enum xtemplateextensiontype {
    XTEMPLATE_EXTENSION_FUNCTION = 1,  /* {@name:args}, no body */
    XTEMPLATE_EXTENSION_STATEMENT = 2, /* {#name:args}, no body */
    XTEMPLATE_EXTENSION_BLOCK = 3,     /* {#name:args}body{#end}, body parsed */
    XTEMPLATE_EXTENSION_RAW_BLOCK = 4  /* {#name:args}body{#end}, body verbatim */
} xtemplateextensiontype;

typedef enum xtemplaterenderflag {
    XTEMPLATE_STRICT_UNDEFINED = 0x0001,
    XTEMPLATE_ESCAPE_HTML_TEXT = 0x0002
} xtemplaterenderflag;

typedef struct xtemplate xtemplate;
typedef struct xtemplateregistry xtemplateregistry;
typedef struct xtemplatecall xtemplatecall;

/* Offset and Size in bytes of the source; Line and Column 1-based, columns
 * counted in bytes. */
typedef struct xtemplatelocation {
    size_t Offset;
    size_t Size;
    size_t Line;
    size_t Column;
} xtemplatelocation;

/* Every size limit lies between 1 and 4294967295. */
typedef struct xtemplateconfig {
    xstrview Open;  /* "{" */
    xstrview Close; /* "}" */
    size_t MaxSourceBytes;
    size_t MaxNodes;
    size_t MaxPathSegments;
    size_t MaxPathDepth;
    size_t MaxExpressions;
    size_t MaxBlockDepth;
    size_t MaxExpressionDepth;
    const xtemplateregistry *Registry; /* NULL: no extensions */
    size_t MaxArguments;
    size_t MaxCallArguments;
} xtemplateconfig;

/* Strings borrow the template. */
typedef struct xtemplatenodeview {
    xtemplatenodetype Type;
    xtemplateoutputtype Output;
    xtemplatelocation Location;
    xstrview Source;
    xstrview Expression;
    xstrview Format;
    xstrview Name;
} xtemplatenodeview;

/* An extension's Call gets the call context; false fails the render (see
 * tuzTemplateCall…). Drop, when set, runs on Data when the registry dies. */
typedef bool (*xtemplatecallfn)(xtemplatecall *pCall);
typedef void (*xtemplatedropfn)(ptr pData);

typedef struct xtemplateextension {
    xstrview Name; /* identifier */
    xtemplateextensiontype Type;
    size_t MinArguments;
    size_t MaxArguments;
    xtemplatecallfn Call;
    ptr Data;
    xtemplatedropfn Drop;
} xtemplateextension;

/* Receives each output piece, borrowed for the call; false stops the render
 * (with the writer's own error, or "template writer rejected output"). */
typedef bool (*xtemplatewritefn)(ptr pUserData, xstrview Text);
/* Looks up a template for an include: *ppSlot starts NULL; a template left
 * there is the renderer's (released after use); true with NULL: not found. */
typedef bool (*xtemplateresolvefn)(ptr pUserData, xstrview Name, xtemplate **ppSlot);

typedef struct xtemplaterenderconfig {
    const xvalue *Root;
    const xvalue *Current; /* NULL: Root */
    const xvalue *Global;
    size_t MaxOutputBytes;    /* non-zero */
    size_t MaxSteps;          /* non-zero */
    size_t MaxDepth;          /* 1 to 2^63 - 1 */
    size_t MaxLoopIterations; /* 1 to 2^63 - 1 */
    xtemplateresolvefn Resolve;
    ptr ResolveData;
    size_t MaxIncludeDepth; /* 1 to 2^63 - 1 */
    uint32_t Flags;         /* xtemplaterenderflag bits */
} xtemplaterenderconfig;

/* An evaluated argument; only the field of Type is meaningful (Unsigned for
 * UINT and for CHAR, Text for STRING and BYTES). Value is the data's value
 * when the result came from a path. */
typedef struct xtemplatevalue {
    xvaluetype Type;
    const xvalue *Value;
    bool Bool;
    int64_t Integer;
    uint64_t Unsigned;
    double Float;
    xstrview Text;
    xtime Time;
} xtemplatevalue;

typedef struct xtemplateargview {
    size_t Index;
    xstrview Name;   /* empty for a positional argument */
    xstrview Source; /* the expression text */
} xtemplateargview;

/* ---- compiling ---------------------------------------------------------- */

bool tuzTemplateConfigInit(xtemplateconfig *pConfig);
xtemplate *tuzTemplateCompile(xstrview Source);
xtemplate *tuzTemplateCompileConfig(xstrview Source, const xtemplateconfig *pConfig);
xtemplate *tuzTemplateCompileFile(cstr sPath);
xtemplate *tuzTemplateCompileFileConfig(cstr sPath, const xtemplateconfig *pConfig);
xtemplate *tuzTemplateRef(xtemplate *pTemplate);
void tuzTemplateRelease(xtemplate *pTemplate);

xstrview tuzTemplateSource(const xtemplate *pTemplate);
size_t tuzTemplateNodeCount(const xtemplate *pTemplate);
bool tuzTemplateNode(const xtemplate *pTemplate, size_t iIndex, xtemplatenodeview *pView);
/* Reads the location of a "tuz.template" error; false (no error) otherwise. */
bool tuzTemplateErrorLocation(const xerror *pError, xtemplatelocation *pLocation);

/* The registry takes over every descriptor's Data on success only. */
xtemplateregistry *tuzTemplateRegistryCreate(const xtemplateextension *pExtensions, size_t iCount);
xtemplateregistry *tuzTemplateRegistryRef(xtemplateregistry *pRegistry);
void tuzTemplateRegistryRelease(xtemplateregistry *pRegistry);

/* ---- rendering ---------------------------------------------------------- */

bool tuzTemplateRenderConfigInit(xtemplaterenderconfig *pConfig);
/* The defaults with XTEMPLATE_ESCAPE_HTML_TEXT: the form for HTML output. */
bool tuzTemplateRenderHtmlConfigInit(xtemplaterenderconfig *pConfig);
/* Output handed to the writer stays written when the render fails. */
bool tuzTemplateWrite(const xtemplate *pTemplate, const xtemplaterenderconfig *pConfig, xtemplatewritefn pWrite,
                      ptr pUserData);
/* Appends all of the output or nothing. */
bool tuzTemplateRenderTo(const xtemplate *pTemplate, const xtemplaterenderconfig *pConfig, xstrbuf *pOutput);
/* Default configuration with Root and Current = pData; the text to tuzFree. */
str tuzTemplateRender(const xtemplate *pTemplate, const xvalue *pData, size_t *pSize);

/* ---- the extension side ------------------------------------------------- */

xstrview tuzTemplateCallName(const xtemplatecall *pCall);
ptr tuzTemplateCallData(const xtemplatecall *pCall);
size_t tuzTemplateCallArgumentCount(const xtemplatecall *pCall);
bool tuzTemplateCallArgument(const xtemplatecall *pCall, size_t iIndex, xtemplateargview *pArgument);
/* False without an error when no argument has that name. */
bool tuzTemplateCallFind(const xtemplatecall *pCall, xstrview Name, xtemplateargview *pArgument);
bool tuzTemplateCallEval(xtemplatecall *pCall, const xtemplateargview *pArgument, xtemplatevalue *pValue);
/* Written under the output budget, never escaped. */
bool tuzTemplateCallWrite(xtemplatecall *pCall, xstrview Text);
bool tuzTemplateCallRender(xtemplatecall *pCall);
bool tuzTemplateCallRenderCurrent(xtemplatecall *pCall, const xvalue *pCurrent);
xstrview tuzTemplateCallRaw(const xtemplatecall *pCall);
const xvalue *tuzTemplateCallCurrent(const xtemplatecall *pCall);
const xvalue *tuzTemplateCallRoot(const xtemplatecall *pCall);
const xvalue *tuzTemplateCallGlobal(const xtemplatecall *pCall);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TEMPLATE */

#endif
