/*
 * JSON values, as the AV module's control, cloud-recording and push requests take and give them.
 *
 * No function here blocks or locks: a value, with all that it holds, is for one thread at a time,
 * even if that thread only reads it.
 *
 * Who frees what:
 * - A value that is made, parsed or cloned is the caller's, until QOVA_Json_Obj_Release.
 * - A value added to a container is the container's if the call succeeds, and else still the caller's.
 *   Adding a container to itself, or to anything that it holds, is refused with QOVA_JSON_ER_ADD_FAILED.
 * - A value fetched from a container is borrowed: valid while the container holds it, never released.
 * - A text belongs to its value, and is valid until that is released or changed.
 *
 * JSON's null is the NULL handle. Unless it says otherwise, a function returns QOVA_JSON_ER_NoERROR,
 * QOVA_JSON_ER_INVALID_ARG for a NULL argument or a negative index, or QOVA_JSON_ER_WRONG_TYPE. A failure
 * changes no value, sets a handle or text output to NULL and leaves a number output as it was.
 */
#ifndef PELX_JSON_H
#define PELX_JSON_H

#include <stdint.h>

#include "pelx/export.h"

/** Results of the JSON functions. */
enum {
    QOVA_JSON_ER_NoERROR = 0,          /**< Success. */
    QOVA_JSON_ER_INVALID_ARG = -40002, /**< An argument is missing or invalid, or a text is not JSON. */
    QOVA_JSON_ER_COPY_FAILED = -40006, /**< A copy could not be made. */
    QOVA_JSON_ER_WRONG_TYPE = -43001,  /**< The value is not of the type that the call needs. */
    QOVA_JSON_ER_ADD_FAILED = -43002,  /**< Memory ran out, or the value holds the container. */
    QOVA_JSON_ER_NOT_FOUND = -43003,   /**< There is no such member, element or range. */
    QOVA_JSON_ER_OUT_OF_RANGE = -43004 /**< The index lies beyond the end of the array. */
};

/** A JSON value of any type. */
typedef struct QOVAJsonObject QOVAJsonObject;

/** What QOVA_Json_Obj_Get_Type returns. */
typedef enum QOVAJsonType {
    JSON_TYPE_NULL = 0, /**< JSON's null, which is the NULL handle. */
    JSON_TYPE_BOOL = 1,
    JSON_TYPE_DOUBLE = 2, /**< A number with a fraction or an exponent. */
    JSON_TYPE_INT = 3,    /**< A whole number. */
    JSON_TYPE_OBJECT = 4,
    JSON_TYPE_ARRAY = 5,
    JSON_TYPE_STRING = 6
} QOVAJsonType;

PELX_BEGIN_EXPORTS

/* Making values. Each of these returns NULL when memory runs out. */

/** A new object without members. */
QOVAJsonObject* QOVA_Json_Obj_New_Empty_Obj(void);

/** A new array without elements. */
QOVAJsonObject* QOVA_Json_Obj_New_Empty_Array(void);

/** A new boolean, true for anything but 0. */
QOVAJsonObject* QOVA_Json_Obj_New_Bool(int32_t bool_value);

/** A new double. */
QOVAJsonObject* QOVA_Json_Obj_New_Double(double double_value);

/** A new integer. */
QOVAJsonObject* QOVA_Json_Obj_New_Int(int32_t int_value);

/** A new string with a copy of the text; NULL without a text. */
QOVAJsonObject* QOVA_Json_Obj_New_String(const char* string_value);

/* Whole values */

/**
 * Parses an object or an array. Any other JSON gives QOVA_JSON_ER_WRONG_TYPE, and a text that is not JSON
 * QOVA_JSON_ER_INVALID_ARG. Without a text the output is left as it was.
 */
int32_t QOVA_Json_Obj_Create_From_String(const char* json_str, QOVAJsonObject** json_obj);

/** The JSON text, without white space and with "/" as "\/". "null" for NULL; NULL when memory runs out. */
const char* QOVA_Json_Obj_To_String(const QOVAJsonObject* json_obj);

/** Makes a deep copy. QOVA_JSON_ER_COPY_FAILED when memory runs out or the value is nested over 32 deep. */
int32_t QOVA_Json_Obj_Clone_Obj(const QOVAJsonObject* origin_obj, QOVAJsonObject** new_obj);

/** Sets `equal` to 1 when types and contents agree, whatever the order of members, and else to 0. */
int32_t QOVA_Json_Obj_Equal(const QOVAJsonObject* obj1, const QOVAJsonObject* obj2, int32_t* equal);

/** Frees the value and all that it holds. QOVA_JSON_ER_INVALID_ARG also when other references remain. */
int32_t QOVA_Json_Obj_Release(QOVAJsonObject* root_obj);

/** Returns the value's QOVAJsonType, or QOVA_JSON_ER_INVALID_ARG for NULL. */
int32_t QOVA_Json_Obj_Get_Type(const QOVAJsonObject* value_obj);

/* Scalars */

/** Reads a boolean, as 1 or 0. */
int32_t QOVA_Json_Obj_Get_Bool(const QOVAJsonObject* value_obj, int32_t* bool_value);

/** Reads a double. An integer is of the wrong type. */
int32_t QOVA_Json_Obj_Get_Double(const QOVAJsonObject* value_obj, double* double_value);

/** Reads an integer, clamped to 32 bits. */
int32_t QOVA_Json_Obj_Get_Int(const QOVAJsonObject* value_obj, int32_t* int_value);

/**
 * Reads the characters of a string, or the JSON text of any other value, spaced as in `[ 1, 2 ]`.
 * QOVA_JSON_ER_COPY_FAILED when there is no memory for that text.
 */
int32_t QOVA_Json_Obj_Get_String(const QOVAJsonObject* value_obj, const char** str_value);

/* Objects. A key or a position that no member has gives QOVA_JSON_ER_NOT_FOUND. */

/** Returns the number of an object's members. An array is of the wrong type. */
int32_t QOVA_Json_Obj_Get_length(const QOVAJsonObject* json_obj);

/** The key of a member, counting from 0 in the order in which they were added or parsed. */
int32_t QOVA_Json_Obj_Get_Key_Name(const QOVAJsonObject* json_obj, int32_t index, const char** key);

/** Borrows a member's value. For a member that is null it succeeds and gives NULL. */
int32_t QOVA_Json_Obj_Get_Sub_Obj(const QOVAJsonObject* parent_obj, const char* key,
                                  QOVAJsonObject** value_obj);

/** QOVA_Json_Obj_Get_Int of a member. */
int32_t QOVA_Json_Obj_Get_Sub_Obj_Int(const QOVAJsonObject* obj, const char* key, int32_t* int_value);

/** QOVA_Json_Obj_Get_Bool of a member. */
int32_t QOVA_Json_Obj_Get_Sub_Obj_Bool(const QOVAJsonObject* obj, const char* key, int32_t* bool_value);

/** QOVA_Json_Obj_Get_Double of a member. */
int32_t QOVA_Json_Obj_Get_Sub_Obj_Double(const QOVAJsonObject* obj, const char* key, double* double_value);

/** QOVA_Json_Obj_Get_String of a member. A missing member leaves the output as it was. */
int32_t QOVA_Json_Obj_Get_Sub_Obj_String(const QOVAJsonObject* obj, const char* key, const char** str_value);

/** Adds a member, or replaces and frees its value. The key is copied. May give QOVA_JSON_ER_ADD_FAILED. */
int32_t QOVA_Json_Obj_Obj_Add(QOVAJsonObject* parent_obj, const char* key, QOVAJsonObject* value_obj);

/** Removes a member and frees its value. */
int32_t QOVA_Json_Obj_Obj_Remove(QOVAJsonObject* json_obj, const char* key);

/* Arrays. Indices count from 0. */

/** Returns the number of an array's elements. */
int32_t QOVA_Json_Obj_Get_Array_length(const QOVAJsonObject* array_obj);

/** Borrows an element. QOVA_JSON_ER_NOT_FOUND past the end, and also for an element that is null. */
int32_t QOVA_Json_Obj_Get_Array_Element(const QOVAJsonObject* array_obj, int32_t index,
                                        QOVAJsonObject** value_obj);

/** Appends an element. May give QOVA_JSON_ER_ADD_FAILED. */
int32_t QOVA_Json_Obj_Array_Add(QOVAJsonObject* array_obj, QOVAJsonObject* value_obj);

/**
 * Inserts an element before the one at the index; an index equal to the length appends, and a greater one
 * gives QOVA_JSON_ER_OUT_OF_RANGE. May give QOVA_JSON_ER_ADD_FAILED.
 */
int32_t QOVA_Json_Obj_Array_Insert(QOVAJsonObject* array_obj, int32_t index, QOVAJsonObject* value_obj);

/**
 * Removes and frees `count` elements from the index on. QOVA_JSON_ER_OUT_OF_RANGE when no element has the
 * index; QOVA_JSON_ER_NOT_FOUND when the count is negative or reaches past the end.
 */
int32_t QOVA_Json_Obj_Array_Delete(QOVAJsonObject* array_obj, int32_t index, int32_t count);

PELX_END_EXPORTS

#endif
