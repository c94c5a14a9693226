// A scriptable stand-in for the host bridge: answers calls from a table of handlers, records every
// call, and delivers events to the page's subscriptions.
import type { Bridge } from "../bridge";

export type Handler = (...args: unknown[]) => unknown;

export interface RecordedCall {
  method: string;
  args: unknown[];
}

export class FakeBridge implements Bridge {
  calls: RecordedCall[] = [];
  private handlers = new Map<string, Handler>();
  private subscribers = new Map<string, ((payload: unknown) => void)[]>();

  /** Sets what a method does: its return value resolves the call, a thrown value rejects it. */
  handle(method: string, handler: Handler): this {
    this.handlers.set(method, handler);
    return this;
  }

  call(method: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args });
    const handler = this.handlers.get(method);
    if (!handler) return Promise.reject(`no fake for ${method}`);
    try {
      return Promise.resolve(handler(...args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  on(event: string, handler: (payload: unknown) => void): void {
    const list = this.subscribers.get(event) ?? [];
    list.push(handler);
    this.subscribers.set(event, list);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.subscribers.get(event) ?? []) handler(payload);
  }

  subscribed(event: string): number {
    return this.subscribers.get(event)?.length ?? 0;
  }

  methods(): string[] {
    return this.calls.map((c) => c.method);
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
