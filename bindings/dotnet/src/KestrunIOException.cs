using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Runtime.Serialization;

namespace Kestrun.IO
{
    /// <summary>Why a call into the library failed: Library_Last_Error's codes.</summary>
    public enum ErrorCode
    {
        /// <summary>The call succeeded (KESTRUN_IO_OK).</summary>
        Ok = 0,

        /// <summary>The port-access driver module was not found or not loaded (KESTRUN_IO_NO_DRIVER).</summary>
        NoDriver = 1,

        /// <summary>The driver module lacks one of its entries (KESTRUN_IO_DRIVER_INCOMPLETE).</summary>
        DriverIncomplete = 2,

        /// <summary>
        /// The driver refused to start; for the hardware: the process may not do port I/O
        /// (KESTRUN_IO_DRIVER_REFUSED).
        /// </summary>
        DriverRefused = 3,

        /// <summary>The board's lock was held elsewhere for longer than about a second (KESTRUN_IO_LOCK_TIMEOUT).</summary>
        LockTimeout = 4,

        /// <summary>The board's lock file cannot be used (KESTRUN_IO_LOCK_UNUSABLE).</summary>
        LockUnusable = 5,

        /// <summary>The driver failed a port read or write (KESTRUN_IO_PORT_FAILED).</summary>
        PortFailed = 6,

        /// <summary>
        /// A switch, time code, flag or structure the function does not take (KESTRUN_IO_BAD_ARGUMENT).
        /// The binding checks its arguments first, so this means a library that takes less than
        /// this binding was written for.
        /// </summary>
        BadArgument = 7,
    }

    /// <summary>
    /// A call into the library failed; <see cref="ErrorCode"/> says why, the message in the library's
    /// words. It is an <see cref="IOException"/>, as a failed access to a device is, so that code
    /// which handles I/O failures handles the board's too.
    /// </summary>
    [Serializable]
    public class KestrunIOException : IOException
    {
        /// <summary>Makes an exception for a failure of no given reason (<see cref="ErrorCode.Ok"/>).</summary>
        public KestrunIOException()
            : this(ErrorCode.Ok, "the Kestrun_IO library reported a failure")
        {
        }

        /// <summary>Makes an exception with the given message (<see cref="ErrorCode.Ok"/>).</summary>
        /// <param name="message">The reason in words.</param>
        public KestrunIOException(string message)
            : this(ErrorCode.Ok, message)
        {
        }

        /// <summary>Makes an exception with the given message and cause (<see cref="ErrorCode.Ok"/>).</summary>
        /// <param name="message">The reason in words.</param>
        /// <param name="innerException">The exception that caused this one.</param>
        public KestrunIOException(string message, Exception innerException)
            : this(ErrorCode.Ok, message, innerException)
        {
        }

        /// <summary>Makes an exception for a failure with the given reason.</summary>
        /// <param name="errorCode">Why the call failed.</param>
        /// <param name="message">The reason in words.</param>
        public KestrunIOException(ErrorCode errorCode, string message)
            : base(message)
        {
            ErrorCode = errorCode;
        }

        /// <summary>Makes an exception for a failure with the given reason and cause.</summary>
        /// <param name="errorCode">Why the call failed.</param>
        /// <param name="message">The reason in words.</param>
        /// <param name="innerException">The exception that caused this one.</param>
        public KestrunIOException(ErrorCode errorCode, string message, Exception innerException)
            : base(message, innerException)
        {
            ErrorCode = errorCode;
        }

        /// <summary>Makes an exception from serialised data, the reason included.</summary>
        /// <param name="info">The serialised exception.</param>
        /// <param name="context">Where it comes from.</param>
        protected KestrunIOException(SerializationInfo info, StreamingContext context)
            : base(info, context)
        {
            ErrorCode = (ErrorCode)info.GetInt32("KestrunErrorCode");
        }

        /// <summary>Why the call failed.</summary>
        public ErrorCode ErrorCode { get; private set; }

        /// <summary>Serialises the exception, the reason included.</summary>
        /// <param name="info">Where the data goes.</param>
        /// <param name="context">Where it goes to.</param>
        public override void GetObjectData(SerializationInfo info, StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("KestrunErrorCode", (int)ErrorCode);
        }

        // Read at once, on the failing call's thread: the library keeps the reason per thread,
        // and only until that thread's next call.
        internal static KestrunIOException FromLastError()
        {
            var code = (ErrorCode)NativeMethods.Library_Last_Error();
            string text = Marshal.PtrToStringAnsi(NativeMethods.Library_Last_Error_Text());
            if (string.IsNullOrEmpty(text))
                text = "the Kestrun_IO library reported a failure (" + code + ")";
            return new KestrunIOException(code, text);
        }
    }
}
