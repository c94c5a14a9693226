import { describe, expect, it, vi } from "vitest";
import { createStore } from "./store";

interface S {
  flag: boolean;
  n: number;
  text: string;
  list: number[];
  rec: { a: number };
}

function make() {
  const initial: S = { flag: false, n: 0, text: "", list: [], rec: { a: 1 } };
  const store = createStore<S>(initial);
  const listener = vi.fn();
  store.subscribe(listener);
  return { store, listener, initial };
}

describe("store merging", () => {
  it("ignores a change whose values are the same texts, numbers and truth values", () => {
    const { store, listener, initial } = make();
    store.setState({ flag: false, n: 0, text: "" });
    store.setState({});
    expect(listener).not.toHaveBeenCalled();
    expect(store.getState()).toBe(initial);
  });

  it("counts a new list or record as a change even with the same content", () => {
    const { store, listener, initial } = make();
    store.setState({ list: [] });
    expect(listener).toHaveBeenCalledTimes(1);
    store.setState({ rec: { a: 1 } });
    expect(listener).toHaveBeenCalledTimes(2);
    const [next, prev] = listener.mock.calls[1]!;
    expect(prev.list).not.toBe(initial.list);
    expect(next.rec).not.toBe(prev.rec);
    // the same object again is no change
    store.setState({ rec: next.rec, list: next.list });
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("lays the partial record over the current one and hands listeners new and previous", () => {
    const { store, listener, initial } = make();
    store.setState({ n: 5, text: "x" });
    expect(listener).toHaveBeenCalledTimes(1);
    const [next, prev] = listener.mock.calls[0]!;
    expect(prev).toBe(initial);
    expect(next).toEqual({ ...initial, n: 5, text: "x" });
    expect(store.getState()).toBe(next);
    expect(initial.n).toBe(0); // the previous record is left as it was
  });

  it("notifies once when several fields change and only one of them differs", () => {
    const { store, listener } = make();
    store.setState({ flag: false, n: 1, text: "" });
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("accepts a function of the current record", () => {
    const { store, listener } = make();
    store.setState({ n: 2 });
    store.setState((s) => ({ n: s.n + 1 }));
    expect(store.getState().n).toBe(3);
    store.setState((s) => ({ n: s.n }));
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("calls listeners in subscription order and stops calling a removed one", () => {
    const { store } = make();
    const order: string[] = [];
    const offA = store.subscribe(() => order.push("a"));
    store.subscribe(() => order.push("b"));
    store.setState({ n: 1 });
    offA();
    store.setState({ n: 2 });
    expect(order).toEqual(["a", "b", "b"]);
  });

  it("shows listeners the state that a listener's own change produced", () => {
    const { store } = make();
    const seen: number[] = [];
    store.subscribe((s) => {
      if (s.n === 1) store.setState({ n: 2 });
    });
    store.subscribe((s) => seen.push(s.n));
    store.setState({ n: 1 });
    expect(store.getState().n).toBe(2);
    expect(seen).toContain(2);
  });
});
