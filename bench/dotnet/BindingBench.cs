using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Runtime.InteropServices;
using Kestrun.IO;

// The binding's cost per call against the same call from C, side by side: each round runs every
// operation through the C loop, through the binding and through a bare P/Invoke declaration,
// interleaved, and the medians over the rounds are compared.
//   BindingBench.exe [ROUNDS [CALLS]]
internal static class BindingBench
{
    [DllImport("dotnet_bench_c_loop", CallingConvention = CallingConvention.Cdecl)]
    private static extern double Bench_C_Loop(int operation, long count);

    [DllImport("dotnet_bench_c_loop", CallingConvention = CallingConvention.Cdecl)]
    private static extern int Bench_Nothing(int value);

    [DllImport("Kestrun_IO", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
    private static extern int GPIO_SetGPO_1(int level);

    [DllImport("Kestrun_IO", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
    private static extern int GPIO_ReadGPI_1();

    private static int Main(string[] args)
    {
        int rounds = args.Length > 0 ? int.Parse(args[0], CultureInfo.InvariantCulture) : 9;
        long calls = args.Length > 1 ? long.Parse(args[1], CultureInfo.InvariantCulture) : 200000;
        string[] operations = { "SetOutput", "ReadInput", "ReadState", "nothing" };
        int count = operations.Length;
        var c = new List<double>[count];
        var binding = new List<double>[count];
        var bare = new List<double>[count];
        for (int op = 0; op < count; op++)
        {
            c[op] = new List<double>();
            binding[op] = new List<double>();
            bare[op] = new List<double>();
        }

        using (var board = new Board())
        {
            Action<long>[] viaBinding =
            {
                n => { for (long i = 0; i < n; i++) board.SetOutput(1, (i & 1) != 0); },
                n => { for (long i = 0; i < n; i++) board.ReadInput(1); },
                n => { for (long i = 0; i < n; i++) board.ReadState(); },
                null,
            };
            Action<long>[] viaBare =
            {
                n => { for (long i = 0; i < n; i++) GPIO_SetGPO_1((int)(i & 1)); },
                n => { for (long i = 0; i < n; i++) GPIO_ReadGPI_1(); },
                null,
                n => { for (long i = 0; i < n; i++) Bench_Nothing(1); },
            };
            // One round first, not counted: the JIT compiles each loop on its first run.
            for (int round = -1; round < rounds; round++)
                for (int op = 0; op < count; op++)
                {
                    double floor = Bench_C_Loop(op, calls);
                    if (floor < 0)
                        throw new Exception("a library call failed in the C loop: is the null driver first in LD_LIBRARY_PATH?");
                    double viaB = viaBinding[op] == null ? double.NaN : Time(viaBinding[op], calls);
                    double viaP = viaBare[op] == null ? double.NaN : Time(viaBare[op], calls);
                    if (round < 0)
                        continue;
                    c[op].Add(floor);
                    binding[op].Add(viaB);
                    bare[op].Add(viaP);
                }
        }

        Console.WriteLine("{0,-12}{1,10}{2,10}{3,12}{4,12}{5,12}   (ns per call, medians of {6} rounds of {7} calls; target: adds < 1000 ns)",
                          "operation", "C", "binding", "P/Invoke", "adds", "binding/C", rounds, calls);
        for (int op = 0; op < count; op++)
        {
            double cm = Median(c[op]), bm = Median(binding[op]), pm = Median(bare[op]);
            // The bare P/Invoke stands in for the binding where the binding has no such call.
            double against = double.IsNaN(bm) ? pm : bm;
            Console.WriteLine(string.Format(CultureInfo.InvariantCulture, "{0,-12}{1,10:F1}{2,10}{3,12}{4,12:F1}{5,11:F2}x",
                                            operations[op], cm, Show(bm), Show(pm), against - cm, against / cm));
        }
        return 0;
    }

    private static string Show(double ns)
    {
        return double.IsNaN(ns) ? "-" : ns.ToString("F1", CultureInfo.InvariantCulture);
    }

    private static double Time(Action<long> loop, long calls)
    {
        Stopwatch clock = Stopwatch.StartNew();
        loop(calls);
        return clock.Elapsed.TotalMilliseconds * 1e6 / calls;
    }

    private static double Median(List<double> values)
    {
        List<double> sorted = values.OrderBy(v => v).ToList();
        return sorted[sorted.Count / 2];
    }
}
