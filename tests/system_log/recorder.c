/* Stands in for the system log in a test process (LD_PRELOAD): every
 * openlog(), closelog() and syslog() call is appended as one line to the file
 * $SYSLOG_RECORD, a message as its priority and its text:
 *   openlog IDENT OPTION FACILITY
 *   closelog
 *   syslog PRIORITY TEXT
 * The fortified entries a build with _FORTIFY_SOURCE calls are caught too. */
/* The fortified headers make syslog() an inline function of their own. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

static void Record(const char *format, ...)
{
    const char *path = getenv("SYSLOG_RECORD");
    FILE *file = path != NULL ? fopen(path, "a") : NULL;
    va_list arguments;
    if (file == NULL)
        return;
    va_start(arguments, format);
    vfprintf(file, format, arguments);
    va_end(arguments);
    fclose(file);
}

static void Record_Message(int priority, const char *format, va_list arguments)
{
    char text[4096];
    vsnprintf(text, sizeof text, format, arguments);
    Record("syslog %d %s\n", priority, text);
}

/* NOLINTBEGIN(readability-identifier-naming): the C library's names */
void openlog(const char *ident, int option, int facility)
{
    Record("openlog %s %d %d\n", ident != NULL ? ident : "(null)", option, facility);
}

void closelog(void) { Record("closelog\n"); }

void vsyslog(int priority, const char *format, va_list arguments) { Record_Message(priority, format, arguments); }

void syslog(int priority, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Record_Message(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list arguments)
{
    (void)flag;
    Record_Message(priority, format, arguments);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    va_list arguments;
    (void)flag;
    va_start(arguments, format);
    Record_Message(priority, format, arguments);
    va_end(arguments);
}
/* NOLINTEND(readability-identifier-naming) */
